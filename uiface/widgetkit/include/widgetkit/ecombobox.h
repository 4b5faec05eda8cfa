// The library's drop-down list: a QComboBox over an EBoxModel (entries with a picture and
// an id or a pointer), filled from the host program's enumerators, with change blocks
// that keep the chosen entry and a drop-down list as wide as the box. Escape in the open
// list closes only the list, never the dialog around it.
#pragma once

#include <QComboBox>
#include <QListView>

class EBoxModel;
class QPixmap;

// The drop-down list of an EComboBox.
class EComboBoxListView : public QListView {
    Q_OBJECT
public:
    explicit EComboBoxListView(QWidget* parent = nullptr);
};

// A list of entries handed over by the host program; next() goes to the first entry on
// its first call and returns false when there is none left.
class EEnumerator {
public:
    virtual ~EEnumerator() = default;
    // The current entry's picture (may be null, not owned), text, pointer and id.
    virtual QPixmap* getPixmap() const = 0;
    virtual QString getText() const = 0;
    virtual void* getData() const = 0;
    virtual int getId() const = 0;
    virtual bool next() = 0;
    // A text that sums up the whole list.
    virtual QString getSummary() const = 0;
};

class EComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit EComboBox(QWidget* parent = nullptr);
    ~EComboBox() override;

    EBoxModel* boxModel() const { return model_; }
    EComboBoxListView* listView() const { return view_; }

    // Makes the row current and remembers it for the end of a change block.
    void setCurrentIndex(int index);
    // The first entry with the id becomes current; none is current when no entry has it.
    // Returns the row or -1.
    int setCurrentId(int id);
    // The first entry with the pointer becomes current; nothing changes when no entry
    // has it. Returns the row or -1.
    int setCurrentData(const void* data);
    // The entry whose text equals the text exactly becomes current; otherwise an editable
    // box shows the text as its edit text and another has no current entry. Returns the
    // row or -1.
    int setCurrentText(const QString& text);

    // The word of an entry; -1 (null) and nothing for a row outside the list.
    int getId(int row) const;
    void* getData(int row) const;
    void setId(int row, int id);
    void setData(int row, void* data);
    // -1 (null) when no entry is current.
    int getCurrentId() const;
    void* getCurrentData() const;

    // One entry per enumerated item, after the existing ones, with the item's id (addId)
    // or pointer (add); sorted adds them ordered by text, ignoring case.
    void addId(EEnumerator& items, bool sorted);
    void add(EEnumerator& items, bool sorted);

    // A change block of the model (blocks nest); at the end of the outermost block the
    // row set current inside it is current again, and without one no entry is current.
    void beginChanges();
    void endChanges();

    // Fixes the width of the box and of its drop-down list.
    void fixWidth(int width);

    // currentIndexChanged(int) (every change), activated(int) (the user's choice) and
    // editTextChanged(const QString&).
    void setSlotForChangeSelection(QObject* receiver, const char* slot);
    void setSlotForUserChangeSelection(QObject* receiver, const char* slot);
    void setSlotForChangeText(QObject* receiver, const char* slot);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void fill(EEnumerator& items, bool sorted, bool byId);

    int lastIndex = -1;  // -2 while a block is open and no row was set in it
    EComboBoxListView* view_;
    EBoxModel* model_;
};
