#pragma once
// The preview pane: the first page of the selected document (the BMP of the preview
// cache) scaled to fit, on a white sheet with a margin, centred on a grey background.
// The pane has no input of its own; it only paints. Window thread only.
#include <string>

#include <QFrame>
#include <QImage>
#include <QPixmap>
#include <QRect>

class QPainter;

inline constexpr int IDC_PREVIEW_PANE = 1105;
// Margin fractions of the page inside its white sheet.
inline constexpr float kPreviewMarginX = 0.1f;
inline constexpr float kPreviewMarginY = 0.1f;

// The BMP the pane accepts: "BM", 24 bits per pixel, no compression, rows padded to 4 bytes,
// bottom-up (positive height) or top-down (negative height). Returns the page upright, or a
// null image for anything else: a missing, empty or truncated file, another bit count. Never
// reads beyond the file's own bytes.
QImage ReadPreviewBmp(const std::wstring& path);

// Where a w x h bitmap goes in a cw x ch pane: the white sheet and, inset by the margin
// fractions, the page. Both empty when nothing can be drawn (an empty bitmap or pane).
struct PreviewFit {
    QRect sheet;
    QRect page;
};
PreviewFit FitPreview(int w, int h, int cw, int ch, float mx, float my);

class PreviewPane : public QFrame {
public:
    explicit PreviewPane(QWidget* parent = nullptr);
    ~PreviewPane() override;

    // Shows the BMP of the path, or nothing (null or empty path, a folder, a missing,
    // empty or unusable file). The old picture always goes first.
    void LoadPreview(const wchar_t* path);
    bool HasBitmap() const { return !bitmap_.isNull(); }
    QSize BitmapSize() const { return bitmap_.size(); }

    // Draws the page into a rectangle of the pane's size: grey ground, white sheet, page.
    // Without a bitmap it draws nothing.
    void DrawPreview(QPainter& painter, const QRect& client, float mx, float my) const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPixmap bitmap_;   // made once at load; each paint only scales it
};

// The main window's pane (null when there is none) and its left edge in the main window.
extern PreviewPane* _hPreviewWnd;
extern int _previewX;

// Creates the pane at (_previewX, y) with the given size and keeps it in _hPreviewWnd.
PreviewPane* CreatePreviewWindow(QWidget* parent, int y, int width, int height);
// LoadPreview on the main window's pane; nothing without one.
void LoadPreview(const wchar_t* path);
