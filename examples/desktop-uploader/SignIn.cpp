/*
 * Passes a user id and an access token to UserService, either straight from the environment or
 * from a modal dialog that blocks the caller until it is closed. UserService is called just on the
 * paths that return true.
 */
#include "SignIn.h"

#include "SiblingInterfaces/UserService.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>

bool SignIn(QWidget* parent)
{
    const QString userId = qEnvironmentVariable("PYLO_USER_ID");
    const QString token = qEnvironmentVariable("PYLO_TOKEN");
    if (!userId.isEmpty() && !token.isEmpty()) {
        zentorq::UserService::SignIn(userId.toStdWString(), token.toStdWString());
        return true;
    }
    QDialog dialog(parent);
    dialog.setWindowTitle(QStringLiteral("Sign in to the component store"));
    auto* form = new QFormLayout(&dialog);
    // Starts with the id from the environment, so a user with PYLO_USER_ID alone has only the
    // token left to type.
    auto* user = new QLineEdit(userId, &dialog);
    auto* secret = new QLineEdit(&dialog);
    secret->setEchoMode(QLineEdit::Password);
    form->addRow(QStringLiteral("User id"), user);
    form->addRow(QStringLiteral("Access token"), secret);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    form->addRow(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    // OK with an empty token counts as giving up.
    if (dialog.exec() != QDialog::Accepted || secret->text().isEmpty())
        return false;
    zentorq::UserService::SignIn(user->text().toStdWString(), secret->text().toStdWString());
    return true;
}
