/*
 * Shows the name above a line with a moving band. The frames are drawn once as images one pixel
 * high and shared by all progress views; a timer advances the frame index and requests a repaint,
 * and paintEvent stretches the current frame to the view's width.
 */
#include "Korvel_Pelmora/App/Splash.h"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <cmath>

namespace pelmora {

namespace {

constexpr int kFrameWidth = 420;

// Frame i of the line: a soft blue band sweeping from left to right over a pale
// track, as one pixel row.
QImage drawFrame(int i) {
    QImage image(kFrameWidth, 1, QImage::Format_ARGB32_Premultiplied);
    // Each frame moves the band by 420 / 21 = 20 pixels: its centre is at 10 in frame 0 and at 410
    // in frame 20.
    const double centre = (i + 0.5) * kFrameWidth / SplashProgressView::kFrameCount;
    const double halfWidth = kFrameWidth / 6.0;
    for (int x = 0; x < kFrameWidth; ++x) {
        const double distance = std::abs(x + 0.5 - centre);
        // A raised cosine gives the band soft edges: the weight is 1 at the centre, 0.5 at 35
        // pixels and 0 from 70 on. Without the cut-off the cosine would rise again and draw
        // further bands.
        const double weight = distance >= halfWidth ? 0.0 : 0.5 * (1.0 + std::cos(M_PI * distance / halfWidth));
        const QColor track(0xE4, 0xEA, 0xF2);
        const QColor band(0x1F, 0x6F, 0xD1);
        // Blends one colour channel. For red at weight 0.5, 228 + (31 - 228) * 0.5 = 129.5, which
        // rounds to 130.
        const auto mix = [&](int a, int b) { return static_cast<int>(std::lround(a + (b - a) * weight)); };
        image.setPixelColor(
            x, 0,
            QColor(mix(track.red(), band.red()), mix(track.green(), band.green()), mix(track.blue(), band.blue())));
    }
    return image;
}

}  // namespace

SplashProgressView::SplashProgressView(QWidget* parent) : QWidget(parent) {
    setMinimumHeight(8);
    timer_.setTimerType(Qt::PreciseTimer);
    // 630 ms over 21 frames gives 30 ms a frame.
    timer_.setInterval(static_cast<int>(kCycle.count() / kFrameCount));
    connect(&timer_, &QTimer::timeout, this, [this] {
        // After frame 20 the index returns to 0, while shown_ keeps counting. update() only
        // schedules a paint, so several steps may share one repaint.
        frame_ = (frame_ + 1) % kFrameCount;
        ++shown_;
        update();
    });
    timer_.start();
}

const std::vector<QImage>& SplashProgressView::frames() {
    static const std::vector<QImage> all = [] {
        std::vector<QImage> images;
        for (int i = 0; i < kFrameCount; ++i) images.push_back(drawFrame(i));
        return images;
    }();
    return all;
}

// The halved height is a whole number, so the line starts on a pixel row: a view 8 high draws it
// at row 4.
void SplashProgressView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // A line of height 1 across the view's vertical middle.
    painter.drawImage(QRectF(0, height() / 2, width(), 1), frames()[static_cast<std::size_t>(frame_)]);
}

SplashViewController::SplashViewController(QWidget* parent) : QWidget(parent) {
    // Needed for the white set below: without it a child widget does not fill its background from
    // the palette.
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::white);
    setPalette(palette);

    auto* logo = new QLabel(QStringLiteral("Korvel"), this);
    QFont font = logo->font();
    font.setPointSize(36);
    font.setBold(true);
    logo->setFont(font);
    logo->setAlignment(Qt::AlignCenter);
    logo->setStyleSheet(QStringLiteral("color: #1F6FD1;"));
    logo_ = logo;
    progress_ = new SplashProgressView(this);

    auto* layout = new QVBoxLayout(this);
    // Spare height is split 2 to 3: of 500 pixels, 200 go above the logo and 300 below the line.
    layout->addStretch(2);
    layout->addWidget(logo_);
    layout->addWidget(progress_);
    layout->addStretch(3);
    layout->setContentsMargins(80, 40, 80, 40);
}

}  // namespace pelmora
