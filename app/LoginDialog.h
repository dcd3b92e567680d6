#pragma once

#include <QDialog>

class QLineEdit;

// The candidate login dialog.
class Tfrmlogin : public QDialog
{
public:
    explicit Tfrmlogin(QWidget *parent = nullptr);

    QLineEdit *txtno = nullptr;
    QLineEdit *txtname = nullptr;
};

extern Tfrmlogin *frmlogin;
