// The find dialog: its button, the remembered options in the owner's group and in the
// common group, and repeated searches through the owner.
#include <QLineEdit>
#include <QRadioButton>
#include <QTest>
#include <gtest/gtest.h>
#include <widgetkit/ebutton.h>
#include <widgetkit/echeckbox.h>
#include <widgetkit/ecombostate.h>
#include <widgetkit/edirs.h>
#include <widgetkit/efind.h>
#include <widgetkit/esettings.h>

#include <vector>

#include "ini.h"
#include "wktest.h"

namespace {

// A searchable list of words that records the options of every search.
class Words : public EFindOwner {
public:
    struct Search {
        QString text;
        int direction;
        bool caseSensitive, wholeWord, allColumns;
    };

    explicit Words(const char* name) : EFindOwner(name) {}
    bool find() override {
        searches.push_back({findDialog->getText(), findDialog->getDirection(), findDialog->getCaseSensitive(),
                            findDialog->getWholeWord(), findDialog->getAllColumns()});
        return words.contains(findDialog->getText(),
                              findDialog->getCaseSensitive() ? Qt::CaseSensitive : Qt::CaseInsensitive);
    }

    QStringList words = {"alpha", "beta"};
    std::vector<Search> searches;
};

const int kAll = EFind::MatchCase | EFind::WholeWord | EFind::AllColumns | EFind::Direction;

ECheckBox* box(EFind* dialog, const QString& text) { return wkt::childWithText<ECheckBox>(dialog, text); }
QRadioButton* radio(EFind* dialog, const QString& text) { return wkt::childWithText<QRadioButton>(dialog, text); }

std::string settingsFile() { return EDirs::getSettingsDir().filePath("widgetkit.ini").toStdString(); }

TEST(Find, TheButtonFollowsTheFieldAndTheLastSearch) {
    WKT_IN_OWN_HOME();
    wkt::app();
    Words owner("WordList");
    owner.makeFindDialog(nullptr, kAll, nullptr);
    EFind* dialog = owner.findDialog;
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->getAllColumns()) << "set when made";
    owner.makeFindDialog(nullptr, 0, nullptr);
    EXPECT_EQ(owner.findDialog, dialog) << "made once";
    EXPECT_EQ(dialog->windowTitle(), "Find");
    EXPECT_EQ(dialog->objectName(), "WordList");
    EXPECT_FALSE(dialog->isModal()) << "the owner's window stays usable";
    EXPECT_EQ(dialog->comboBox()->settingsGroup(), "EComboStatePair_EFind");

    dialog->findFirst();
    EXPECT_TRUE(dialog->isVisible());
    EButton* find = dialog->getFindButton();
    EXPECT_EQ(find->text().trimmed(), "Find");
    EXPECT_FALSE(find->isEnabled()) << "an empty field";
    QTest::keyClicks(dialog->comboBox(), "al");
    EXPECT_TRUE(find->isEnabled());
    QTest::keyClicks(dialog->comboBox(), "pha");
    find->click();
    ASSERT_EQ(owner.searches.size(), 1u);
    EXPECT_EQ(owner.searches[0].text, "alpha");
    EXPECT_EQ(find->text().trimmed(), "Find &Next");
    EXPECT_EQ(dialog->comboBox()->itemText(0), "alpha") << "the text is remembered";
    QTest::keyClick(dialog->comboBox(), Qt::Key_Backspace);
    EXPECT_EQ(find->text().trimmed(), "Find") << "an edit starts a new search";
    QTest::keyClick(dialog->comboBox(), Qt::Key_Return);
    EXPECT_EQ(owner.searches.size(), 2u) << "Enter searches";
    EXPECT_EQ(find->text().trimmed(), "Find") << "alph is not a word of the list";
    dialog->comboBox()->lineEdit()->clear();
    EXPECT_FALSE(find->isEnabled());

    // A first start reads both groups empty: Down, and every box as stored 0 (so the
    // all-columns box, set when the dialog is made, is cleared when it is first shown).
    EXPECT_EQ(owner.searches[0].direction, 1);
    EXPECT_FALSE(owner.searches[0].caseSensitive);
    EXPECT_FALSE(owner.searches[0].wholeWord);
    EXPECT_FALSE(owner.searches[0].allColumns);
}

TEST(Find, OptionsComeFromTheCommonGroupUntilTheOwnGroupExists) {
    WKT_IN_OWN_HOME();
    WKT_REQUIRE_PYTHON3();
    wkt::app();
    {
        ESettings common("EFindOwner");
        common.setValue("Direction", -1);
        common.setValue("Case", 1);
        common.setValue("Word", 1);
        common.setValue("Column", 0);
    }
    Words owner("FirstOwner");
    owner.makeFindDialog(nullptr, kAll, nullptr);
    EFind* dialog = owner.findDialog;
    dialog->show();
    EXPECT_EQ(dialog->getDirection(), -1);
    EXPECT_TRUE(radio(dialog, "&Up")->isChecked());
    EXPECT_TRUE(dialog->getCaseSensitive());
    EXPECT_TRUE(dialog->getWholeWord());
    EXPECT_FALSE(dialog->getAllColumns());

    box(dialog, "Match cas&e")->setChecked(false);
    radio(dialog, "&Down")->setChecked(true);
    QTest::keyClicks(dialog->comboBox(), "beta");
    dialog->hide();
    wkt::IniFile ini = wkt::readIni(settingsFile());
    ASSERT_TRUE(ini.ok) << ini.why;
    for (const char* group : {"FirstOwner", "EFindOwner"}) {
        EXPECT_EQ(ini.get(group, "Direction"), "1") << group;
        EXPECT_EQ(ini.get(group, "Case"), "0") << group;
        EXPECT_EQ(ini.get(group, "Word"), "1") << group;
        EXPECT_EQ(ini.get(group, "Column"), "0") << group;
        EXPECT_EQ(ini.get(group, "Text"), "beta") << group;
    }

    // Another owner changes the common group; this owner keeps its own from now on.
    {
        ESettings common("EFindOwner");
        common.setValue("Case", 1);
        common.setValue("Direction", -1);
    }
    dialog->show();
    EXPECT_FALSE(dialog->getCaseSensitive());
    EXPECT_EQ(dialog->getDirection(), 1);
    EXPECT_TRUE(dialog->comboBox()->lineEdit()->selectedText() == dialog->getText()) << "ready to be overtyped";
    // A new kind of owner starts from the common group.
    Words second("SecondOwner");
    second.makeFindDialog(nullptr, kAll, nullptr);
    second.findDialog->show();
    EXPECT_TRUE(second.findDialog->getCaseSensitive());
    EXPECT_EQ(second.findDialog->getDirection(), -1);
}

TEST(Find, MissingControlsGiveNeutralOptions) {
    WKT_IN_OWN_HOME();
    WKT_REQUIRE_PYTHON3();
    wkt::app();
    Words caseOnly("CaseOnly");
    caseOnly.makeFindDialog(nullptr, EFind::MatchCase, nullptr);
    EFind* dialog = caseOnly.findDialog;
    EXPECT_EQ(radio(dialog, "&Up"), nullptr);
    EXPECT_EQ(dialog->getDirection(), 1) << "without a direction group: down";
    EXPECT_FALSE(dialog->getWholeWord());
    EXPECT_TRUE(dialog->getAllColumns());
    box(dialog, "Match cas&e")->setChecked(true);
    dialog->saveState();
    wkt::IniFile ini = wkt::readIni(settingsFile());
    ASSERT_TRUE(ini.ok) << ini.why;
    EXPECT_EQ(ini.get("CaseOnly", "Direction"), "1");
    EXPECT_EQ(ini.get("CaseOnly", "Case"), "1");
    EXPECT_EQ(ini.get("CaseOnly", "Word"), "0");
    EXPECT_EQ(ini.get("CaseOnly", "Column"), "0");

    Words bare("Bare");
    bare.makeFindDialog(nullptr, 0, nullptr);
    EXPECT_TRUE(bare.findDialog->getCaseSensitive()) << "without the box: case-sensitive";
    EXPECT_TRUE(bare.findDialog->getAllColumns());
    EXPECT_TRUE(dialog->findChildren<ECheckBox*>().size() == 1);
}

TEST(Find, CancelSavesAndFindNextUsesTheSavedOptions) {
    WKT_IN_OWN_HOME();
    wkt::app();
    Words owner("Repeat");
    owner.makeFindDialog(nullptr, kAll, nullptr);
    EFind* dialog = owner.findDialog;
    dialog->findFirst();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    box(dialog, "Match cas&e")->setChecked(true);
    QTest::keyClicks(dialog->comboBox(), "Alpha");
    EButton* cancel = wkt::childWithText<EButton>(dialog, "&Cancel");
    ASSERT_NE(cancel, nullptr);
    cancel->click();
    EXPECT_FALSE(dialog->isVisible());

    box(dialog, "Match cas&e")->setChecked(false);  // not saved: the dialog is hidden
    dialog->findNext();
    EXPECT_FALSE(dialog->isVisible()) << "findNext does not show the dialog";
    ASSERT_EQ(owner.searches.size(), 1u);
    EXPECT_TRUE(owner.searches[0].caseSensitive) << "the saved options";
    EXPECT_EQ(owner.searches[0].text, "Alpha");
    EXPECT_EQ(dialog->getFindButton()->text().trimmed(), "Find") << "case-sensitive Alpha is not in the list";
    owner.words << "Alpha";
    dialog->findNext();
    EXPECT_EQ(dialog->getFindButton()->text().trimmed(), "Find &Next");

    // The owner deletes its dialog; a dialog deleted first clears the owner's pointer.
    delete owner.findDialog;
    EXPECT_EQ(owner.findDialog, nullptr);
}

}  // namespace
