// The splash screen: the main window's content until the web page has loaded. A
// white view with the logo and, across its vertical middle, a line animated in
// 21 frames of our own drawing, one cycle every 0.63 s, for as long as it exists.
#pragma once

#include <QImage>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <vector>

namespace pelmora {

class SplashProgressView final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kFrameCount = 21;
    static constexpr std::chrono::milliseconds kCycle{630};

    explicit SplashProgressView(QWidget* parent = nullptr);

    // The frames "1" to "21", in the order they are shown.
    static const std::vector<QImage>& frames();
    // The frame shown now (0-based) and how many frames have been shown.
    int frameIndex() const { return frame_; }
    long long framesShown() const { return shown_; }
    std::chrono::milliseconds frameInterval() const { return std::chrono::milliseconds(timer_.interval()); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QTimer timer_;
    int frame_ = 0;
    long long shown_ = 1;
};

class SplashViewController final : public QWidget {
    Q_OBJECT
public:
    explicit SplashViewController(QWidget* parent = nullptr);

    QWidget* logoImageView() const { return logo_; }
    SplashProgressView* progressView() const { return progress_; }

private:
    QWidget* logo_;
    SplashProgressView* progress_;
};

}  // namespace pelmora
