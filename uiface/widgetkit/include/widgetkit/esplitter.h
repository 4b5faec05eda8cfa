// A splitter whose pane sizes are saved to and restored from the settings store, and
// which keeps the sizes it had when it was hidden, so that a hidden splitter still saves
// them. Its handles are painted with a light-to-dark gradient.
#pragma once

#include <QList>
#include <QSplitter>
#include <QSplitterHandle>

class QSettings;

class ESplitter : public QSplitter {
    Q_OBJECT
public:
    explicit ESplitter(QWidget* parent = nullptr);
    ESplitter(Qt::Orientation orientation, QWidget* parent = nullptr);

    // The current sizes as an integer list under key in the settings' current group; for
    // a splitter hidden itself, the sizes it had when it was hidden; nothing for one
    // never shown. A splitter hidden only with its window or tab saves its current sizes.
    void saveState(QSettings& settings, const char* key);
    // Applies a stored list of at least two sizes; anything shorter changes nothing.
    void loadState(QSettings& settings, const char* key);

    void setVisible(bool visible) override;

protected:
    QSplitterHandle* createHandle() override;

private:
    QList<int> savedSizes;
};

class ESplitterHandle : public QSplitterHandle {
    Q_OBJECT
public:
    ESplitterHandle(Qt::Orientation orientation, QSplitter* parent);

protected:
    void paintEvent(QPaintEvent* event) override;
};
