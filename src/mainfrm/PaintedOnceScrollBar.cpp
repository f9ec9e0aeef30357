/*
 * Paints the scroll bar from a stored picture and skips repaints that would show the same thing. A
 * change of range or value arrives in sliderChange, which drops it when ShowsItsLook finds the
 * present look equal to the one stored with the picture; otherwise Qt schedules a paint, and
 * paintEvent renews the picture if the look differs. LookOf and Option serve both sides, so the
 * comparison and the drawing start from the same data.
 */
#include "mainfrm/PaintedOnceScrollBar.h"

#include <QGuiApplication>
#include <QPainter>
#include <QStyleOptionSlider>

TPaintedOnceScrollBar::TPaintedOnceScrollBar(Qt::Orientation orientation, QWidget* parent)
    : QScrollBar(orientation, parent)
{
}

bool TPaintedOnceScrollBar::TLook::operator==(const TLook& other) const
{
    // Whatever else a style draws from has to be added here and in LookOf, or an outdated picture
    // stays on the screen.
    return Size == other.Size && PixelRatio == other.PixelRatio && State == other.State &&
           Palette == other.Palette && Style == other.Style && Handle == other.Handle && Groove == other.Groove &&
           AtMinimum == other.AtMinimum && AtMaximum == other.AtMaximum && NoRange == other.NoRange;
}

TPaintedOnceScrollBar::TLook TPaintedOnceScrollBar::LookOf(const QStyleOptionSlider& option) const
{
    TLook look;
    look.Size = size();
    look.PixelRatio = devicePixelRatioF();
    look.State = option.state;
    look.Palette = option.palette.cacheKey();
    look.Style = style();
    look.Handle = style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this);
    look.Groove = style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarGroove, this);
    // A style may show an arrow that cannot move the bar any further as disabled.
    look.AtMinimum = option.sliderValue == option.minimum;
    look.AtMaximum = option.sliderValue == option.maximum;
    look.NoRange = option.minimum == option.maximum;
    return look;
}

bool TPaintedOnceScrollBar::Interacting() const
{
    // Pressed parts and the hovered handle are looks of Qt's own that it keeps to itself.
    return underMouse() || isSliderDown() || QGuiApplication::mouseButtons() != Qt::NoButton;
}

QStyleOptionSlider TPaintedOnceScrollBar::Option() const
{
    QStyleOptionSlider option;
    initStyleOption(&option);
    option.subControls = QStyle::SC_All;
    option.activeSubControls = QStyle::SC_None;
    return option;
}

bool TPaintedOnceScrollBar::ShowsItsLook() const
{
    // What is shown is the picture (a paint still to come draws the bar as it is now).
    return !Picture.isNull() && !Interacting() && LookOf(Option()) == PictureLook;
}

void TPaintedOnceScrollBar::sliderChange(SliderChange change)
{
    // Only the fact of a change is kept, not its kind; EndChanges judges the bar as it is by then.
    if (Holding > 0) {
        HeldChange = true;
        return;
    }
    if (ShowsItsLook())
        return;
    QScrollBar::sliderChange(change);
}

void TPaintedOnceScrollBar::EndChanges()
{
    // With nested TChanges only the last one to end gets past this, and then one update covers
    // everything held.
    if (--Holding > 0 || !HeldChange)
        return;
    HeldChange = false;
    if (!ShowsItsLook())
        QScrollBar::sliderChange(SliderValueChange);
}

void TPaintedOnceScrollBar::paintEvent(QPaintEvent* event)
{
    if (Interacting()) {
        // Without a picture ShowsItsLook is false, so changes go on being painted after the
        // pointer has left, until a paint makes a new picture.
        Picture = QPixmap();
        QScrollBar::paintEvent(event);
        return;
    }
    const QStyleOptionSlider option = Option();
    const TLook look = LookOf(option);
    if (Picture.isNull() || !(look == PictureLook)) {
        // The pixmap is sized in device pixels: a 16 by 400 bar at ratio 2 needs 32 by 800, and
        // setting the ratio lets the style draw in the widget's own coordinates.
        QPixmap picture(size() * look.PixelRatio);
        picture.setDevicePixelRatio(look.PixelRatio);
        picture.fill(Qt::transparent);
        QPainter painter(&picture);
        style()->drawComplexControl(QStyle::CC_ScrollBar, &option, &painter, this);
        painter.end();
        Picture = picture;
        PictureLook = look;
    }
    QPainter painter(this);
    painter.drawPixmap(0, 0, Picture);
}
