#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

// The candidate login dialog: exam number and name, nothing validated. GUI
// thread only.
class Tfrmlogin : public QDialog
{
    Q_OBJECT

public:
    explicit Tfrmlogin(QWidget *parent = nullptr);

    // Shows the dialog modally, centred on the screen, and hides it again.
    // Returns Platform::mrOk when "确定" ended it and Platform::mrCancel in
    // every other case, a termination request included.
    int ShowModal();

    // Handlers. Key is the typed character, as the edit box receives it; the
    // handlers leave it unchanged so the key goes on to the box.
    void cmdresetClick();
    void txtnoKeyPress(QChar &Key);
    void txtnameKeyPress(QChar &Key);

    QLineEdit *txtno = nullptr;
    QLineEdit *txtname = nullptr;
    QLabel *lblno = nullptr;
    QLabel *Label1 = nullptr;
    QPushButton *cmdok = nullptr;
    QPushButton *cmdreset = nullptr;
    QPushButton *Button1 = nullptr;
    QLabel *Image = nullptr;

    // The close box and the system's close command end the dialog with
    // Cancel and leave the boxes as they are.
    void reject() override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void createControls();
    void wireControls();
};

extern Tfrmlogin *frmlogin;
