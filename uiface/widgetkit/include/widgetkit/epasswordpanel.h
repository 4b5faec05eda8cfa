// The panel for a new password: two masked fields (password and confirmation), a live
// strength indicator, a "Show password" box that reveals the text for three seconds, and
// the final check that refuses a mismatch or a password weaker than the caller requires.
//
// Strength of n characters: 0 when empty, 1 up to five; otherwise one point each for
// n > 8, a digit, a letter, a lowercase letter, an uppercase letter and a punctuation
// mark (Unicode punctuation, so "+", "=", "$" do not count): 0 to 3 points give 1, 4 or
// 5 give 2, 6 give 3.
#pragma once

#include <QString>
#include <QTimer>
#include <QValidator>
#include <QWidget>

class QLabel;
class ECheckBox;
class EEditPair;
class EPair;

class EPasswordPanel : public QWidget {
    Q_OBJECT
public:
    enum Strength { Zero = 0, Low = 1, Medium = 2, High = 3 };

    // password (may be null, not owned) fills both fields and receives the password after
    // a successful accept(); acceptWidget (may be null) is enabled only from the required
    // strength on.
    EPasswordPanel(QWidget* parent, QString* password, Strength required, QWidget* acceptWidget);

    // True when the fields match and the password is strong enough (then stored in the
    // caller's string); otherwise an error box says why and the fields stay as they are.
    bool accept();
    QString getPassword() const;
    // The same text in both fields.
    void setPassword(const QString& text);
    void clearPassword();
    void setPasswordPrompt(const QString& prompt);

    EEditPair* getPasswordPair() const { return passwordPair; }
    EEditPair* getConfirmPair() const { return confirmPair; }
    ECheckBox* getShowBox() const { return showBox; }
    QLabel* getStrengthLabel() const { return strengthLabel; }

public slots:
    void showPassword();
    void hidePassword();

private:
    QString* password;
    EEditPair* passwordPair;
    EEditPair* confirmPair;
    ECheckBox* showBox;
    QLabel* strengthLabel;
    int countdown = 0;
    QTimer tick;  // one pending countdown step at most
    Strength required;
};

// Shows the strength of the password field's text on the panel's label and enables the
// accept widget from the required level on; it never refuses input.
class EPasswordPowerValidator : public QValidator {
    Q_OBJECT
public:
    EPasswordPowerValidator(QObject* parent, QLabel* label, QWidget* acceptWidget, EPasswordPanel::Strength required);

    State validate(QString& input, int& position) const override;

private:
    QLabel* label;
    QWidget* acceptWidget;
    EPasswordPanel::Strength required;
};
