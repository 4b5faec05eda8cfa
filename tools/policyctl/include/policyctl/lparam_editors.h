// The local-parameter editors (-list/-set/-reset <group>): one editor per
// parameter type that shows, explains, parses and resets one parameter of a
// group loaded from the daemon, and the loader that fetches the group of the
// command's object word, finds parameters by number or name and writes the
// group back after checking its rules. Everything goes through cli_printf.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "consolekit/lparams_client.h"

// One parameter's text form. The editor points into its loader's group and
// owns nothing.
class ParamEditor {
public:
    virtual ~ParamEditor() = default;
    // The current value in its text form, without a line end.
    virtual void show() const = 0;
    // Parses text into the value; true on success. Refused: prints why and
    // the help, the value stays.
    virtual bool change(const char* text) = 0;
    // How to write a value, then the description block.
    virtual void help() const = 0;
    // The parameter's default becomes its value.
    virtual void reset() = 0;
    // The localised title.
    virtual const char* getName() const = 0;
    // The name in the parameters file.
    virtual const char* getIdName() const = 0;
    // True when the value is a secret that tables and confirmations hide.
    virtual bool hidesValue() const { return false; }

    // show(), or the fixed mask for a hidden secret.
    void showMasked() const;
};

template <class P>
class ParamEditorTemplate : public ParamEditor {
public:
    explicit ParamEditorTemplate(P* param) : param_(param) {}
    void reset() override { param_->value = param_->defaultValue; }
    const char* getName() const override { return param_->title(); }
    const char* getIdName() const override { return param_->name(); }
    // "Current value" with show(), then the description when there is one.
    virtual void showDescription() const;

protected:
    P* param_;
};

// Ports and plain unsigned numbers: the same rules in their own width.
template <class P, class T>
class ParamEditorNumber : public ParamEditorTemplate<P> {
public:
    ParamEditorNumber(P* param, const char* format) : ParamEditorTemplate<P>(param), format_(format) {}
    void show() const override;
    bool change(const char* text) override;
    void help() const override;

private:
    const char* format_;
};

class ParamEditorPort : public ParamEditorNumber<LPARAMS::Client::PortParam, unsigned short> {
public:
    explicit ParamEditorPort(LPARAMS::Client::PortParam* param) : ParamEditorNumber(param, "%hu") {}
};

class ParamEditorUInt : public ParamEditorNumber<LPARAMS::Client::UIntParam, unsigned int> {
public:
    explicit ParamEditorUInt(LPARAMS::Client::UIntParam* param) : ParamEditorNumber(param, "%u") {}
};

// A byte count shown and taken in whole kilobytes.
class ParamEditorKb : public ParamEditorTemplate<LPARAMS::Client::UIntParam> {
public:
    using ParamEditorTemplate::ParamEditorTemplate;
    void show() const override;
    bool change(const char* text) override;
    void help() const override;
};

class ParamEditorAddr : public ParamEditorTemplate<LPARAMS::Client::AddrParam> {
public:
    using ParamEditorTemplate::ParamEditorTemplate;
    void show() const override;
    bool change(const char* text) override;
    void help() const override;
};

class ParamEditorQcdS : public ParamEditorTemplate<LPARAMS::Client::QcdSParam> {
public:
    using ParamEditorTemplate::ParamEditorTemplate;
    void show() const override;
    bool change(const char* text) override;
    void help() const override;
    // Any secret; the word that switches QCD off stays visible.
    bool hidesValue() const override;
};

class ParamEditorStSt : public ParamEditorTemplate<LPARAMS::Client::StStParam> {
public:
    // secret: a key whose non-empty value tables and confirmations hide.
    explicit ParamEditorStSt(LPARAMS::Client::StStParam* param, bool secret = false)
        : ParamEditorTemplate(param), secret_(secret) {}
    void show() const override;
    bool change(const char* text) override;
    void help() const override;
    bool hidesValue() const override { return secret_ && !param_->value.empty(); }

private:
    bool secret_;
};

class ParamEditorBool : public ParamEditorTemplate<LPARAMS::Client::BoolParam> {
public:
    using ParamEditorTemplate::ParamEditorTemplate;
    void show() const override;
    bool change(const char* text) override;
    void help() const override;
    // The description always, its true/false marker read as " else ".
    void showDescription() const override;
};

class ParamEditorEnum : public ParamEditorTemplate<LPARAMS::Client::EnumParam> {
public:
    using ParamEditorTemplate::ParamEditorTemplate;
    void show() const override;
    bool change(const char* text) override;
    void help() const override;
};

// An enumeration whose rows are bits: shown as the titles of the set bits.
class ParamEditorMask : public ParamEditorTemplate<LPARAMS::Client::EnumParam> {
public:
    using ParamEditorTemplate::ParamEditorTemplate;
    void show() const override;
    bool change(const char* text) override;
    void help() const override;
};

// The type id of a bit-mask parameter (an EnumParam that says so).
enum : int { TYPE_MASK = 5 };

// One command's group: picked from current_object_type, loaded from the
// daemon, edited and written back. For HA the multicast address list is
// edited as one text parameter that takes the list's place while it lives.
class ParamsLoader {
public:
    // Picks the group of the object word; without one, prints why and
    // group() is null.
    ParamsLoader();
    ~ParamsLoader();
    ParamsLoader(const ParamsLoader&) = delete;
    ParamsLoader& operator=(const ParamsLoader&) = delete;

    LPARAMS::Client::ParamGroup* group() const { return group_.get(); }
    // Reads the group from the daemon and, for HA, puts the address text in
    // the list's place; false when the daemon could not be asked or refused.
    // A reply too short for the group throws CommandStreamError.
    bool load();

    // A new editor for the parameter (the caller owns it), null for a type
    // without one.
    std::unique_ptr<ParamEditor> factory(LPARAMS::Client::Param* param) const;
    // The editor of the parameter the word names by number or name; null
    // after printing why (or silently for a parameter without an editor).
    std::unique_ptr<ParamEditor> getParam(const char* word) const;
    // The parameters that have editors, with their numbers.
    void help() const;
    // The table of the parameters that have editors and their values.
    void showAll() const;
    // Every parameter that has an editor takes its default.
    void resetAll();
    // Applies the address text (HA), checks the group's rules and writes the
    // group and the parameters file; false after printing a rule report, or
    // when a send failed (the caller reports that).
    bool save();

private:
    void swapAddressText();
    void applyAddressText();

    LPARAMS::Client::HA* ha_ = nullptr;
    std::unique_ptr<LPARAMS::Client::StStParam> addressText_;
    std::unique_ptr<LPARAMS::Client::ParamGroup> group_;
};

// The next item of a comma list at cursor; false when the list is exhausted.
bool strlist_get_next_(const char*& cursor, std::string& item);
// Appends the list's address texts, joined by ", ", to out.
void HA_MULTICAST_ADDRS_to_str_(const LPARAMS::Client::ParamVector<LPARAMS::Client::MULTICAST_ADDR>& list,
                                std::string& out);
// Exchanges the places of two of the group's parameters.
void LParamGroup_swap_params_(LPARAMS::Client::ParamGroup& group, LPARAMS::Client::Param* a, LPARAMS::Client::Param* b);

// The handlers: -list <group> [<parameter>], -set <group> <parameter>
// <value>, -reset <group> <parameter>|all.
int32_t config_list_proto(const char** args);
int32_t config_set_proto(const char** args);
int32_t config_reset_proto(const char** args);
