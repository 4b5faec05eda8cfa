// The file dialogs with remembered directories, answered through Qt's own dialog (no
// platform theme here): where they start, which key remembers what, cancelling, the
// preselected filter and a save to a file not there yet.
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <gtest/gtest.h>
#include <widgetkit/edirs.h>
#include <widgetkit/efiledialog.h>
#include <widgetkit/esettings.h>

#include <string>

#include "kt/support.h"
#include "wktest.h"

namespace {

const char kFilters[] = "Text Files (*.txt);;All Files (*.*);;All Files (*)";

// What the next file dialog showed; it is answered with the names (accepted) or, when
// they are empty, cancelled.
struct Shown {
    QString directory, fileName, filter, title;
};

std::shared_ptr<Shown> answer(const QString& names) {
    auto shown = std::make_shared<Shown>();
    wkt::onModal<QFileDialog>([shown, names](QFileDialog* dialog) {
        QLineEdit* field = dialog->findChild<QLineEdit*>("fileNameEdit");
        shown->directory = dialog->directory().absolutePath();
        shown->fileName = field != nullptr ? field->text() : QString();
        shown->filter = dialog->selectedNameFilter();
        shown->title = dialog->windowTitle();
        if (names.isEmpty() || field == nullptr) {
            dialog->reject();
            return;
        }
        field->setText(names);
        QMetaObject::invokeMethod(dialog, "accept");
    });
    return shown;
}

QString remembered(const char* key) { return ESettings("EFileDialog").value(key).toString(); }

QString canonical(const std::string& path) { return QDir(QString::fromStdString(path)).canonicalPath(); }

TEST(FileDialog, FirstInTheProgramsDirectoryThenWhereTheLastFileWasChosen) {
    WKT_IN_OWN_HOME();
    wkt::app();
    const std::string dir = kt::makeTempDir("files");
    kt::writeFile(dir + "/a.txt", "a");
    QDialog parent;
    auto first = answer(QString::fromStdString(dir + "/a.txt"));
    const QString chosen = EFileDialog::open(&parent, QString(), kFilters, nullptr, nullptr, nullptr);
    EXPECT_EQ(first->directory, EDirs::getBinaryDir().canonicalPath());
    EXPECT_EQ(first->title, "Open file...") << "the default caption";
    EXPECT_EQ(QFileInfo(chosen).canonicalFilePath(), canonical(dir) + "/a.txt");
    EXPECT_EQ(remembered("DirQDialog"), canonical(dir));

    QDialog another;
    auto second = answer(QString());
    EXPECT_TRUE(EFileDialog::open(&another, "Pick", kFilters, nullptr, nullptr, nullptr).isEmpty());
    EXPECT_EQ(second->directory, canonical(dir)) << "the same dialog class";
    EXPECT_EQ(second->title, "Pick");
}

TEST(FileDialog, OneKeySharesTwoClassesKeepApart) {
    WKT_IN_OWN_HOME();
    wkt::app();
    const std::string one = kt::makeTempDir("one"), two = kt::makeTempDir("two");
    kt::writeFile(one + "/x.txt", "x");
    kt::writeFile(two + "/y.txt", "y");
    QDialog dialog;
    QWidget widget;
    answer(QString::fromStdString(one + "/x.txt"));
    EFileDialog::open(&dialog, QString(), kFilters, nullptr, nullptr, "Shared");
    auto shared = answer(QString());
    EFileDialog::open(&widget, QString(), kFilters, nullptr, nullptr, "Shared");
    EXPECT_EQ(shared->directory, canonical(one)) << "the key is shared across classes";

    answer(QString::fromStdString(two + "/y.txt"));
    EFileDialog::open(&widget, QString(), kFilters, nullptr, nullptr, nullptr);
    auto byClass = answer(QString());
    EFileDialog::open(&dialog, QString(), kFilters, nullptr, nullptr, nullptr);
    EXPECT_EQ(byClass->directory, EDirs::getBinaryDir().canonicalPath()) << "QDialog has no directory of its own yet";
    EXPECT_EQ(remembered("DirQWidget"), canonical(two));
    EXPECT_EQ(remembered("Shared"), canonical(one));
}

TEST(FileDialog, ACallerPathWinsAndCancelChangesNothing) {
    WKT_IN_OWN_HOME();
    wkt::app();
    const std::string other = kt::makeTempDir("other");
    QDialog parent;
    ESettings("EFileDialog").setValue("DirQDialog", QString::fromStdString(kt::makeTempDir("remembered")));
    const QString before = remembered("DirQDialog");
    QString path = QString::fromStdString(other + "/name.txt");
    const QString given = path;
    auto shown = answer(QString());
    QString filter;
    EXPECT_TRUE(EFileDialog::open(&parent, QString(), kFilters, &filter, &path, nullptr).isEmpty());
    EXPECT_EQ(shown->directory, canonical(other));
    EXPECT_EQ(shown->fileName, "name.txt") << "the file name is filled in";
    EXPECT_EQ(shown->filter, "Text Files (*.txt)") << "an empty selected filter preselects the first";
    EXPECT_EQ(filter, "Text Files (*.txt)");
    EXPECT_EQ(path, given) << "cancelled: the caller's path stays";
    EXPECT_EQ(remembered("DirQDialog"), before) << "and so does the remembered directory";
}

TEST(FileDialog, SavingANewNameGivesItsAbsolutePathAndRemembersItsDirectory) {
    WKT_IN_OWN_HOME();
    wkt::app();
    const std::string dir = kt::makeTempDir("save");
    QString path;
    auto shown = answer(QString::fromStdString(dir + "/new.txt"));
    const QString chosen = EFileDialog::save(nullptr, QString(), kFilters, nullptr, &path, nullptr);
    EXPECT_EQ(shown->title, "Save to file...");
    EXPECT_FALSE(chosen.isEmpty());
    EXPECT_EQ(path, QFileInfo(QString::fromStdString(dir + "/new.txt")).absoluteFilePath());
    EXPECT_EQ(remembered("Dir"), canonical(dir)) << "a key-less call without a parent uses \"Dir\"";
}

TEST(FileDialog, SeveralFiles) {
    WKT_IN_OWN_HOME();
    wkt::app();
    const std::string dir = kt::makeTempDir("multi");
    kt::writeFile(dir + "/a.txt", "a");
    kt::writeFile(dir + "/b.txt", "b");
    QString path = QString::fromStdString(dir + "/a.txt");
    answer("\"a.txt\" \"b.txt\"");
    const QStringList chosen = EFileDialog::multi(nullptr, QString(), kFilters, nullptr, &path, "Many");
    ASSERT_EQ(chosen.size(), 2);
    EXPECT_EQ(QFileInfo(chosen[1]).fileName(), "b.txt");
    EXPECT_EQ(path, canonical(dir) + "/a.txt") << "the first chosen file";
    EXPECT_EQ(remembered("Many"), canonical(dir));
}

}  // namespace
