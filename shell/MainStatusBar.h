#pragma once
// The main window's status bar: six parts ending at 100, 170, 230, 300, 450 and the right
// edge, the progress bar and the hidden "Прервать" button. A click on a child button is
// posted to the main window as its command, as the bar's own handling does nothing with it.
#include <array>

#include <QStatusBar>
#include <QString>

class QProgressBar;
class QPushButton;

inline constexpr int kStatusPartCount = 6;
inline constexpr std::array<int, kStatusPartCount - 1> kStatusPartEdges{100, 170, 230, 300, 450};

class MainStatusBar : public QStatusBar {
public:
    explicit MainStatusBar(QWidget* parent);

    // A text beginning with a tab is centred in its part (the tab is not shown).
    void SetPartText(int part, const QString& text);
    QString PartText(int part) const;
    // The part's rectangle in the bar (the last one ends at the bar's right edge).
    QRect PartRect(int part) const;

    QProgressBar* Progress() const { return progress_; }
    QPushButton* BreakButton() const { return breakButton_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::array<QString, kStatusPartCount> texts_;
    QProgressBar* progress_ = nullptr;
    QPushButton* breakButton_ = nullptr;
};
