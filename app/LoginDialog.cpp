#include "app/LoginDialog.h"

#include <QLineEdit>

Tfrmlogin *frmlogin = nullptr;

Tfrmlogin::Tfrmlogin(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("frmlogin"));
    setWindowTitle(QStringLiteral("LOGIN"));
    txtno = new QLineEdit(this);
    txtname = new QLineEdit(this);
}
