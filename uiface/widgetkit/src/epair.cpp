// Labelled pairs and their groups.
#include "widgetkit/epair.h"

#include <QLabel>
#include <algorithm>

#include "widgetkit/eboxlayout.h"

EPair::EPair(QWidget* parent, QBoxLayout::Direction direction) : QWidget(parent) {
    const bool leftToRight = direction == QBoxLayout::LeftToRight;
    layout_ = new EBoxLayout(direction, this, leftToRight ? 4 : 8, 0);
    label = new QLabel(this);
    label->setAlignment(leftToRight ? Qt::AlignRight | Qt::AlignVCenter : Qt::AlignLeft | Qt::AlignTop);
    layout_->addWidget(label, 0);
}

EPair::~EPair() {
    if (binder != nullptr) binder->removePair(this);
}

void EPair::setLabelText(const QString& text) {
    label->setText(text);
    if (binder != nullptr)
        binder->updateSize();
    else
        label->setFixedSize(label->sizeHint());
}

QString EPair::getLabelText() const { return label->text(); }

void EPair::setWidget(QWidget* newWidget, bool deleteOld) {
    if (newWidget == widget) return;
    if (widget != nullptr) {
        layout_->removeWidget(widget);
        if (deleteOld) delete widget;
    }
    widget = newWidget;
    if (widget != nullptr) layout_->addWidget(widget, 1);
    label->setBuddy(widget);
}

void EPair::bind(EPair* other) {
    if (other == nullptr) return;
    EBind* group = binder != nullptr ? binder : other->binder != nullptr ? other->binder : new EBind;
    group->addPair(this);
    group->addPair(other);
    group->updateSize();
}

QSize EPair::getGreatestCommonSize() const {
    return binder != nullptr ? binder->getGreatestCommonSize() : label->sizeHint();
}

void EPair::fixWidth(int width) {
    if (widget != nullptr) widget->setFixedWidth(width);
}

void EPair::setLabelIgnored(bool flag) {
    if (flag != isVisible()) setVisible(flag);
}

bool EPair::isVertical() const {
    const QBoxLayout::Direction direction = layout_->direction();
    return direction == QBoxLayout::TopToBottom || direction == QBoxLayout::BottomToTop;
}

void EBind::addPair(EPair* pair) {
    if (pair == nullptr || pair->binder == this) return;
    EBind* other = pair->binder;
    if (other == nullptr) {
        pairs.push_back(pair);
        pair->binder = this;
        return;
    }
    for (EPair* member : other->pairs) {
        pairs.push_back(member);
        member->binder = this;
    }
    delete other;
}

void EBind::removePair(EPair* pair) {
    pairs.remove(pair);
    if (pair != nullptr && pair->binder == this) pair->binder = nullptr;
    if (pairs.empty()) delete this;
}

void EBind::updateSize() {
    const QSize common = getGreatestCommonSize();
    for (EPair* pair : pairs) pair->label->setFixedSize(common);
}

QSize EBind::getGreatestCommonSize() const {
    QSize common(0, 0);
    for (const EPair* pair : pairs) common = common.expandedTo(pair->label->sizeHint());
    return common;
}

QSize EBind::getGreatestCommonSizeRight() const {
    QSize common(0, 0);
    for (const EPair* pair : pairs)
        if (pair->widget != nullptr) common = common.expandedTo(pair->widget->sizeHint());
    return common;
}
