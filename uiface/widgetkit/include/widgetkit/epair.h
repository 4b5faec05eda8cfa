// A label beside (or above) one input widget, and the groups that keep the labels of
// several pairs one size so that a column of pairs lines up.
#pragma once

#include <QBoxLayout>
#include <QSize>
#include <QWidget>
#include <list>

class QLabel;
class EBind;
class EBoxLayout;

class EPair : public QWidget {
    Q_OBJECT
public:
    // Left to right: spacing 4, the label right-aligned and vertically centred; other
    // directions: spacing 8, the label at the left top.
    EPair(QWidget* parent, QBoxLayout::Direction direction);
    // Leaves its group first.
    ~EPair() override;

    // A bound pair resizes its whole group's labels; an unbound one fixes its label to the
    // label's own size hint.
    void setLabelText(const QString& text);
    QString getLabelText() const;
    // The widget takes the room the label leaves and becomes the label's buddy. The old
    // widget is taken out and, with deleteOld, deleted; the current widget again changes
    // nothing.
    void setWidget(QWidget* newWidget, bool deleteOld);
    // Puts this pair and other into one group (this pair's, else other's, else a new one);
    // nothing for null.
    void bind(EPair* other);
    // The group's common label size; an unbound pair's own label size hint.
    QSize getGreatestCommonSize() const;
    // Fixes the widget's width.
    virtual void fixWidth(int width);
    // Shows the pair for true, hides it for false.
    void setLabelIgnored(bool flag);
    // True for a top-to-bottom or bottom-to-top pair.
    bool isVertical() const;

    QLabel* getLabel() const { return label; }
    QWidget* getWidget() const { return widget; }
    EBind* getBinder() const { return binder; }

private:
    friend class EBind;

    EBoxLayout* layout_;
    QLabel* label;
    QWidget* widget = nullptr;
    EBind* binder = nullptr;  // shared with the other pairs of the group
};

// A group of pairs whose labels share the widest width and the greatest height. Owned
// by its pairs together: it deletes itself when its last pair leaves, so it lives on the
// heap only.
class EBind {
public:
    EBind() = default;
    EBind(const EBind&) = delete;
    EBind& operator=(const EBind&) = delete;

    // A pair without a group joins; a pair of another group brings that whole group,
    // in its order, and the other group object is deleted. Nothing for null or a member.
    void addPair(EPair* pair);
    // The pair leaves (its label keeps its size); the last one to leave deletes the group.
    void removePair(EPair* pair);
    // Fixes every label to getGreatestCommonSize().
    void updateSize();
    // Greatest width and height among the size hints of the labels (of the widgets for
    // ...Right); 0 x 0 for an empty group.
    QSize getGreatestCommonSize() const;
    QSize getGreatestCommonSizeRight() const;

    const std::list<EPair*>& getPairs() const { return pairs; }

private:
    ~EBind() = default;

    std::list<EPair*> pairs;  // in the order they joined
};
