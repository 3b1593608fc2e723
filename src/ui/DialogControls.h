#pragma once
// Check boxes and group boxes drawn the way the relay's dialog template lays
// them out: the template places them in tight rectangles made for a 13-pixel
// box, and stacks some frames above the controls they surround.
#include <QCheckBox>
#include <QGroupBox>

// An auto check box with a 13-pixel box and its text beside it, on the right
// of the box or, when `textLeft`, on its left with the box at the right edge.
// A click anywhere on the control toggles it.
class CDialogCheckBox : public QCheckBox {
public:
    // Creates the check box; `textLeft` puts the text left of the box.
    CDialogCheckBox(const QString& text, bool textLeft, QWidget* parent);

    // True when the text stands left of the box.
    bool TextLeft() const { return m_textLeft; }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

private:
    QRect BoxRect() const;
    QRect TextRect(const QRect& box) const;

    bool m_textLeft;
};

// A group box that draws only its frame and title. Its inside stays clear, so
// the controls stacked below it show unchanged; it takes no clicks.
class CDialogGroupBox : public QGroupBox {
public:
    // Creates the frame with its title.
    CDialogGroupBox(const QString& title, QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override;
};
