#pragma once
// Driving the program's modal dialogs from tests: a script of steps per dialog (run from
// inside the dialog's own event loop, as a user would act), the calendar popup, screenshots
// and the log written since a test began.
#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QCalendarWidget>
#include <QCoreApplication>
#include <QDate>
#include <QDialog>
#include <QDir>
#include <QPixmap>
#include <QTableView>
#include <QTest>
#include <QToolButton>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>

#include "dossierui/DialogHelpers.h"
#include "foundation/Helpers.h"
#include "foundation/Log.h"
#include "support/LogMark.h"

// Steps for the dialogs the code under test opens, in order, each for a dialog of the given
// resource id. A dialog that no step expects fails the test and is cancelled, so that a
// wrong dialog never hangs the run.
class DialogScript {
public:
    using Step = std::function<void(QDialog*)>;
    DialogScript()
    {
        SetDialogHook([this](QDialog* dialog) { Run(dialog); });
    }
    ~DialogScript() { SetDialogHook({}); }
    DialogScript(const DialogScript&) = delete;
    DialogScript& operator=(const DialogScript&) = delete;

    void Then(int dialogId, Step step) { steps_.emplace_back(dialogId, std::move(step)); }
    bool Done() const { return steps_.empty(); }
    int shown = 0;   // dialogs run so far

private:
    void Run(QDialog* dialog)
    {
        ++shown;
        if (steps_.empty() || dialog->objectName() != ControlName(steps_.front().first)) {
            ADD_FAILURE() << "unexpected dialog " << dialog->objectName().toStdString();
            dialog->reject();
            return;
        }
        Step step = std::move(steps_.front().second);
        steps_.pop_front();
        step(dialog);
        // A step that leaves its dialog open would hang the test.
        if (dialog->isVisible()) {
            ADD_FAILURE() << "dialog " << dialog->objectName().toStdString() << " left open";
            dialog->reject();
        }
    }
    std::deque<std::pair<int, Step>> steps_;
};

template <typename T>
T* Control(const QWidget* dialog, int id)
{
    T* control = FindControl<T>(dialog, id);
    EXPECT_NE(control, nullptr) << "control " << id;
    return control;
}

// Types the text key by key (QTest::keyClicks knows only Latin-1 keys).
inline void TypeText(QWidget* widget, const QString& text)
{
    for (const QChar ch : text)
        QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(ch), Qt::NoModifier);
}

inline void Click(const QWidget* dialog, int id)
{
    if (auto* button = Control<QAbstractButton>(dialog, id))
        QTest::mouseClick(button, Qt::LeftButton);
}

// In the open calendar popup: the month arrows to the day's month, then a click on the day.
inline void PickDay(QDialog* popup, QDate date)
{
    auto* calendar = popup->findChild<QCalendarWidget*>(ControlName(101));
    ASSERT_NE(calendar, nullptr);
    auto* prev = calendar->findChild<QToolButton*>("qt_calendar_prevmonth");
    auto* next = calendar->findChild<QToolButton*>("qt_calendar_nextmonth");
    ASSERT_TRUE(prev && next);
    int months = (calendar->yearShown() - date.year()) * 12 + calendar->monthShown() - date.month();
    for (; months > 0; --months)
        QTest::mouseClick(prev, Qt::LeftButton);
    for (; months < 0; ++months)
        QTest::mouseClick(next, Qt::LeftButton);
    ASSERT_EQ(calendar->yearShown(), date.year());
    ASSERT_EQ(calendar->monthShown(), date.month());

    // The grid: a row of weekday names, a column of week numbers, then six weeks that begin
    // with the end of the month before.
    auto* view = calendar->findChild<QTableView*>("qt_calendar_calendarview");
    ASSERT_NE(view, nullptr);
    QAbstractItemModel* model = view->model();
    const int row0 = calendar->horizontalHeaderFormat() == QCalendarWidget::NoHorizontalHeader ? 0 : 1;
    const int col0 = calendar->verticalHeaderFormat() == QCalendarWidget::NoVerticalHeader ? 0 : 1;
    bool inMonth = false;
    for (int r = row0; r < model->rowCount(); ++r)
        for (int c = col0; c < model->columnCount(); ++c) {
            const QModelIndex index = model->index(r, c);
            const int day = model->data(index).toInt();
            inMonth = inMonth || day == 1;
            if (inMonth && day == date.day()) {
                QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(index).center());
                return;
            }
        }
    FAIL() << "day not found in the calendar";
}

// Writes a picture of the widget into the test artifacts.
inline void SaveShot(QWidget* widget, const QString& name)
{
    const QString dir = QStringLiteral(VELMORA_ARTIFACT_DIR);
    ASSERT_TRUE(QDir().mkpath(dir));
    QCoreApplication::processEvents();
    const QPixmap shot = widget->grab();
    ASSERT_FALSE(shot.isNull());
    EXPECT_TRUE(shot.save(dir + "/" + name + ".png"));
}
