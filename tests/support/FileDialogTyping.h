#pragma once
// The user's way of choosing by name in the real file dialog: the text typed key by key into
// «Имя файла» while it holds the focus, then Enter. Needs the widgets (QFileDialog).
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QTest>

#include <chrono>

#include "support/EventWait.h"

// Types and presses Enter; a dialog that does not close is cancelled, so that the test fails
// rather than hangs.
inline void TypeFileNameAndEnter(QFileDialog* dialog, const QString& typed)
{
    auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    if (!edit) {
        ADD_FAILURE() << "no file name box";
        dialog->reject();
        return;
    }
    // The dialog follows the keys only while the box has the focus, as it has under the user's hands.
    dialog->activateWindow();
    edit->setFocus(Qt::OtherFocusReason);
    if (!WaitWithEvents([edit] { return edit->hasFocus(); }, std::chrono::seconds(10))) {
        ADD_FAILURE() << "the file name box never got the focus";
        dialog->reject();
        return;
    }
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Delete);
    for (const QChar c : typed) {
        // A key goes where the window system sends it: to the name completer's list while it is open.
        QWidget* target = QApplication::activePopupWidget() ? QApplication::activePopupWidget() : edit;
        if (c.unicode() < 0x80)
            QTest::keyClick(target, static_cast<char>(c.unicode()));
        else   // a Cyrillic letter: a key of its own whose text the box inserts
            QTest::sendKeyEvent(QTest::Click, target, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
    WaitWithEvents([] { return false; }, std::chrono::milliseconds(50));
    QWidget* target = QApplication::activePopupWidget() ? QApplication::activePopupWidget() : edit;
    QTest::keyClick(target, Qt::Key_Return);
    WaitWithEvents([dialog] { return !dialog->isVisible(); }, std::chrono::seconds(5));
    EXPECT_FALSE(dialog->isVisible()) << "the dialog refused " << typed.toStdString();
    if (dialog->isVisible())
        dialog->reject();
}
