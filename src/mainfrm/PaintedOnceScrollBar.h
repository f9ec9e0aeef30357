#pragma once

// The log's scroll bar. Every line appended to the log changes the bar's range and value,
// and Qt paints the whole bar again for each, with the style's gradients and frames: at
// the line's pace that was about as much work per block as drawing the new line itself.
// Once the log holds a few dozen lines the bar looks the same after every line (the handle
// at its smallest, at the bottom), so the bar is drawn once into a picture and shown from
// it for as long as its look stays the same: the handle's place and size, the arrows, the
// state, the palette, the size; a new range or value that leaves that look as it is shown
// is not painted at all. While a mouse button is down or the pointer is on the bar, it is
// painted as Qt paints it, pressed and hover looks included.

#include <QPixmap>
#include <QRect>
#include <QScrollBar>
#include <QStyle>

class QStyleOptionSlider;

class TPaintedOnceScrollBar : public QScrollBar {
    Q_OBJECT
public:
    explicit TPaintedOnceScrollBar(Qt::Orientation orientation, QWidget* parent = nullptr);

    // The changes made while it lives are judged together when it ends: a line added to
    // the log grows the range before the value follows, and the look in between is never
    // on the screen.
    class TChanges {
    public:
        explicit TChanges(TPaintedOnceScrollBar& bar) : Bar(bar) { ++Bar.Holding; }
        ~TChanges() { Bar.EndChanges(); }
        TChanges(const TChanges&) = delete;
        TChanges& operator=(const TChanges&) = delete;

    private:
        TPaintedOnceScrollBar& Bar;
    };

protected:
    void paintEvent(QPaintEvent* event) override;
    void sliderChange(SliderChange change) override;

private:
    // What the style draws from: two options with the same look draw the same pixels.
    struct TLook {
        QSize Size;
        qreal PixelRatio = 1;
        QStyle::State State;
        qint64 Palette = 0;
        const QStyle* Style = nullptr;
        QRect Handle;
        QRect Groove;
        bool AtMinimum = false;
        bool AtMaximum = false;
        bool NoRange = false;
        bool operator==(const TLook& other) const;
    };
    TLook LookOf(const QStyleOptionSlider& option) const;
    // The option the style draws the bar from, untouched by the pointer.
    QStyleOptionSlider Option() const;
    bool Interacting() const;
    // The screen has the bar as it is now: its picture, of its present look.
    bool ShowsItsLook() const;
    void EndChanges();

    QPixmap Picture;
    TLook PictureLook;
    int Holding = 0;         // TChanges alive
    bool HeldChange = false; // a change came while they were
};
