#pragma once

#include <QString>
#include <exception>
#include <functional>

class QMessageBox;
class QWidget;

namespace Platform {

// Results of the boxes, with the values the callers compare against.
enum ModalResult { mrNone = 0, mrOk = 1, mrCancel = 2, mrYes = 6, mrNo = 7 };
constexpr int IDYES = 6;
constexpr int IDNO = 7;
constexpr unsigned MB_YESNO = 0x04;
constexpr unsigned MB_ICONQUESTION = 0x20;

enum class BoxKind { Confirmation, Plain, YesNo, Error, StyleError };

// What a box showed; tests read these and may answer the box.
struct BoxRecord
{
    BoxKind kind;
    QString caption;
    QString text;
};

// The application object of the system: its title, the termination request and
// the modal boxes. GUI thread only.
class Application
{
public:
    static const QString &title();
    static void setTitle(const QString &title);

    // Ends every running event loop, the main one and those of open modal
    // boxes (which then answer as if cancelled), without asking any window to
    // close. The handler that asks runs to its end first.
    static void terminate();
    static bool isTerminating();
    // For tests that run several programs' worth of windows in one process.
    static void resetTermination();

    // "Confirm" caption, question icon, OK and Cancel, OK default, Escape and
    // the close box answer Cancel. Returns mrOk or mrCancel.
    static int confirm(const QString &text);
    // Application title as caption, no icon, one OK button.
    static void showMessage(const QString &text);
    // The application's Yes/No box with the given caption and MB_* style.
    // Returns IDYES or IDNO.
    static int messageBox(const QString &text, const QString &caption, unsigned style);
    // The default error box: application title as caption, error icon, OK.
    static void showError(const QString &text);
    // The box for a failure that escaped an event handler.
    static void handleException(const std::exception &e);
    // An error box with a single Close button and the given caption.
    static void showCloseError(const QString &text);

    // Tests: called with every box right before its modal loop starts. The
    // hook may click a button at once or later (the nested loop runs), or do
    // nothing and leave the box to somebody else.
    using BoxHook = std::function<void(QMessageBox *box, const BoxRecord &record)>;
    static void setBoxHook(BoxHook hook);

    // Owner for boxes: the active window, when there is one.
    static QWidget *boxParent();
};

} // namespace Platform
