#pragma once

#include <QWidget>

class QLabel;

// The exam recording window.
class TForm8 : public QWidget
{
public:
    explicit TForm8(QWidget *parent = nullptr);

    void FormCreate();

    QLabel *lblname = nullptr;
    QLabel *lbltesttime = nullptr;
};

extern TForm8 *Form8;
