// The console's typed mirror of the daemon's local parameters (bridge module
// 13): one object per parameter group whose parameters carry their key, type,
// title, help, default and range or value table. A tool builds a group, reads
// it from the daemon, changes values in place, writes it back (only when it
// differs from what was read) and has the daemon write its parameters file.
// Nothing here is locked: a group belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CommandStreamIn;
class CommandStreamOut;

namespace LPARAMS {

// A text cell: the address of a text pointer that a dictionary may replace.
typedef const char* const* TextCell;

// A cell for a text that no dictionary holds. The text is kept in a
// process-wide list for the life of the process.
TextCell LCLP(const char* text);

// One entry of a value table; a table ends with an entry whose title is null.
// The lookups are called on a table's first entry.
struct Variant {
    int32_t value;
    TextCell title;
    const char* name;  // as the daemon's parameters file writes the value

    // The value of the first entry whose title equals text ignoring case.
    int32_t getValue(const char* text, int32_t fallback) const;
    // The title of the first entry with the value.
    const char* getName(int32_t wanted, const char* fallback) const;
};

extern Variant LOG_LEVEL_VARIANTS[];
extern Variant ENCODINGS_VARIANTS[];
extern Variant LOG_LANGUAGE_VARIANTS[];
extern Variant MANAGEMENT_PROTOCOL_VARIANTS[];
extern Variant IF_TYPE_VARIANTS[];
extern Variant HA_MODE_VARIANTS[];
extern Variant LSP_SOURCE_VARIANTS[];
extern Variant PMP_AUTH_VARIANTS[];
extern Variant PMP_AUTH_MODE_VARIANTS[];
extern Variant PMP_ID_TYPE_VARIANTS[];
extern Variant UPDATE_SETTING_VARIANTS[];
extern Variant UPDATE_MODE_VARIANTS[];
extern Variant IKE_STATUS_VARIANTS[];
extern Variant SERVERS_POLICY_VARIANTS[];
extern Variant NATT_POLICY_VARIANTS[];
extern Variant ERRNTF_POLICY_VARIANTS[];
extern Variant IKE2_FRAGM_VARIANTS[];
extern Variant ANTI_REPLAY_WINDOW_SIZE_VARIANTS[];
extern Variant TFC_PADDING_VARIANTS[];
extern Variant CRL_PROC_VARIANTS[];

namespace Client {

class ParamGroup;

// Type ids by which an editor chooses how to show and take a value.
enum TypeId {
    TYPE_BOOL = 0,
    TYPE_USHORT = 1,
    TYPE_UINT = 2,
    TYPE_ADDR = 3,
    TYPE_INT = 4,
    TYPE_STRING = 6,
    TYPE_VECTOR = 8,
    TYPE_QCD = 10,
};

class Param {
public:
    // Appends itself to the group's parameters (when a group is given).
    Param(ParamGroup* group, TextCell title, TextCell description, const char* name);
    virtual ~Param() = default;
    Param(const Param&) = delete;
    Param& operator=(const Param&) = delete;

    virtual int getTypeId() const = 0;
    // Appends the value; true.
    virtual bool save(CommandStreamOut& out) const = 0;
    // Reads the value; true, or throws CommandStreamError.
    virtual bool load(CommandStreamIn& in) = 0;

    const char* title() const { return *title_; }
    const char* description() const { return *description_; }
    const char* name() const { return name_; }
    TextCell titleCell() const { return title_; }
    TextCell descriptionCell() const { return description_; }

private:
    TextCell title_;
    TextCell description_;
    const char* name_;
};

template <class T, int Id>
class SimpleParam : public Param {
public:
    SimpleParam(ParamGroup* group, TextCell title, TextCell description, const char* name, const T& def)
        : Param(group, title, description, name), value(def), defaultValue(def) {}

    int getTypeId() const override { return Id; }
    bool save(CommandStreamOut& out) const override;
    bool load(CommandStreamIn& in) override;

    T value;
    T defaultValue;
};

class BoolParam : public SimpleParam<bool, TYPE_BOOL> {
public:
    using SimpleParam::SimpleParam;
    // Separates, in a boolean's description, the text for true from the text for false.
    static const char* HelpMarker() { return " %else% "; }
    // What an editor shows in place of the marker.
    static const char* HelpMarkerReplaceBy() { return " else "; }
};

template <class T, int Id>
class NumericParam : public SimpleParam<T, Id> {
public:
    NumericParam(ParamGroup* group, TextCell title, TextCell description, const char* name, T def, T min, T max)
        : SimpleParam<T, Id>(group, title, description, name, def), minimum(min), maximum(max) {}
    T minimum;
    T maximum;
};

class PortParam : public NumericParam<unsigned short, TYPE_USHORT> {
public:
    using NumericParam::NumericParam;
};

class UIntParam : public NumericParam<unsigned int, TYPE_UINT> {
public:
    UIntParam(ParamGroup* group, TextCell title, TextCell description, const char* name, unsigned def, unsigned min,
              unsigned max, int kilobytes = 0)
        : NumericParam(group, title, description, name, def, min, max), kilobyte(kilobytes) {}
    // Non-zero: the value counts bytes, editors show and take kilobytes.
    int kilobyte;
};

class EnumParam : public SimpleParam<int, TYPE_INT> {
public:
    EnumParam(ParamGroup* group, TextCell title, TextCell description, const char* name, int def, const Variant* table)
        : SimpleParam(group, title, description, name, def), variants(table) {}
    const Variant* variants;
};

class StStParam : public SimpleParam<std::string, TYPE_STRING> {
public:
    StStParam(ParamGroup* group, TextCell title, TextCell description, const char* name, const std::string& def = "")
        : SimpleParam(group, title, description, name, def) {}
    // A new string parameter with the given one's texts and name and an empty
    // value, appended to the group's parameters; the caller deletes it.
    static StStParam* fromParam(ParamGroup& group, const Param& param);
};

// An IPv4 address as text.
class AddrParam : public StStParam {
public:
    using StStParam::StStParam;
    int getTypeId() const override { return TYPE_ADDR; }
};

// One entry of the cluster's interface list: an interface address or name.
class MULTICAST_ADDR : public StStParam {
public:
    MULTICAST_ADDR();
};

// The QCD secret: the value is the current secret; beside it the list of the
// current and earlier secrets, colon-separated, newest first, at most four.
class QcdSParam : public SimpleParam<std::string, TYPE_QCD> {
public:
    QcdSParam(ParamGroup* group, TextCell title, TextCell description, const char* name)
        : SimpleParam(group, title, description, name, std::string()) {}

    bool save(CommandStreamOut& out) const override;
    bool load(CommandStreamIn& in) override;

    // The list save() writes for the current value and list.
    std::string listToSave() const;
    // 16 to 40 hexadecimal digits, an even count ("no" and "auto" are the caller's).
    static bool checkFormat(const std::string& text);
    // 40 upper-case hexadecimal digits of 20 random bytes; false (text
    // unchanged) when no secure random source answered.
    static bool genAuto(std::string& text);

    std::string secrets;
};

// A list of parameters of one kind, owning its entries.
template <class T>
class ParamVector : public Param {
public:
    using Param::Param;
    ~ParamVector() override { clear(); }

    int getTypeId() const override { return TYPE_VECTOR; }
    bool save(CommandStreamOut& out) const override;
    bool load(CommandStreamIn& in) override;

    // A new entry at the end, owned by the list.
    T& add();
    void clear();

    std::vector<T*> entries;
};

class Constraint {
public:
    Constraint(ParamGroup* group, std::string text) : message(std::move(text)), group_(group) {}
    virtual ~Constraint() = default;
    // True when the situation the message describes holds.
    virtual bool condition() const = 0;

    std::string message;
    std::string second;  // unused by the catalogue

protected:
    ParamGroup* group_;
};

// A rule whose breach the saver shows before it sends.
template <class G>
class Warning : public Constraint {
public:
    explicit Warning(G* group, std::string text) : Constraint(group, std::move(text)) {}

protected:
    G& group() const { return *static_cast<G*>(group_); }
};

// A rule whose breach forbids sending the group.
template <class G>
class Error : public Constraint {
public:
    explicit Error(G* group, std::string text) : Constraint(group, std::move(text)) {}

protected:
    G& group() const { return *static_cast<G*>(group_); }
};

class ParamGroup {
public:
    explicit ParamGroup(const char* name) : name_(name) {}
    virtual ~ParamGroup();
    ParamGroup(const ParamGroup&) = delete;
    ParamGroup& operator=(const ParamGroup&) = delete;

    // The values in declaration order.
    void save(CommandStreamOut& out) const;
    // Reads the values in order, then the snapshot becomes the name and the
    // values. A value that runs out of data throws CommandStreamError: the
    // values before it are new, the rest and the snapshot keep their old ones.
    void load(CommandStreamIn& in);

    // Reads the group from the daemon (13/1); false without a session or
    // when the daemon refuses; a cut reply throws as load(in) does.
    bool load();
    // Writes the group (13/0) unless it equals what was last read.
    bool save() const;

    // The name and the values, as save() sends them.
    std::string payload() const;

    const char* name() const { return name_; }
    const std::string& snapshot() const { return snapshot_; }
    const std::vector<Param*>& params() const { return params_; }
    std::vector<Param*>& params() { return params_; }
    const std::vector<Constraint*>& warnings() const { return warnings_; }
    const std::vector<Constraint*>& errors() const { return errors_; }
    // The parameter with that key, null when the group has none.
    Param* find(const char* key) const;

protected:
    // The group keeps and deletes its constraints.
    void addWarning(Constraint* constraint) { warnings_.push_back(constraint); }
    void addError(Constraint* constraint) { errors_.push_back(constraint); }

private:
    friend class Param;
    std::string snapshot_;
    std::vector<Param*> params_;
    const char* name_;
    std::vector<Constraint*> warnings_;
    std::vector<Constraint*> errors_;
};

// Has the daemon write its parameters file (13/2); false without a session.
bool writeToDisk();
// Marks the registered change tracer, if any, as changed.
void traceChange();

// Learns whether any group was written while it lives. At most one is
// registered; whichever is destroyed clears the registration.
struct TraceChanges_t {
    TraceChanges_t();
    ~TraceChanges_t();
    TraceChanges_t(const TraceChanges_t&) = delete;
    TraceChanges_t& operator=(const TraceChanges_t&) = delete;
    bool changed;
};

// The event log.
class LOG : public ParamGroup {
public:
    LOG();
    EnumParam LOG_LEVEL;
    EnumParam LOG_LEVEL_KERNEL;
    BoolParam FILELOG_ON;
    UIntParam MAX_LOG_SIZE;
    UIntParam BACKUP_DEPTH;
    BoolParam SYSLOG_ON;
    EnumParam ENCODING_FROM;
    EnumParam ENCODING_TO;
    UIntParam FACILITY;
    EnumParam LANGUAGE;
    BoolParam WALL_ON;
    BoolParam VERBOSE_MODE_ON;
    BoolParam VERBOSE_MODE_ON_KERNEL;
    BoolParam SYSLOG_SINGLELINE;
};

// The administrators.
class ADMIN : public ParamGroup {
public:
    ADMIN();
    UIntParam SESSION_EXPTIME;
    BoolParam LOGIN_ON_SAVE_TOKEN_PASSWORD;
    StStParam ADMIN_GROUP;
};

// The management relay's link to the management server.
class JK : public ParamGroup {
public:
    JK();
    EnumParam MANAGEMENT_PROTOCOL;
    StStParam HTTP_URI;
    UIntParam HTTP_TIMEOUT;
    UIntParam MAX_REQUESTS_QUEUE;
    EnumParam LOG_LEVEL;
};

// One entry of the daemon's interface list; the daemon serves no group of
// this name, so load() and save() answer false.
class INTERFACE : public ParamGroup {
public:
    INTERFACE();
    StStParam REAL_NAME;
    StStParam PSEUDO_NAME;
    EnumParam TYPE;
};

// The cluster.
class HA : public ParamGroup {
public:
    HA();
    StStParam ON_ACTIVATE_LSP;
    EnumParam HA_MODE;
    StStParam KEY;
    AddrParam MULTICAST_GROUP;
    UIntParam MULTICAST_PORT;
    EnumParam MULTICAST_FILTER_LOGLEVEL;
    ParamVector<MULTICAST_ADDR> MULTICAST_ADDRS;

    // Multicast mode without an interface to synchronise on.
    class Error522 : public Error<HA> {
    public:
        explicit Error522(HA* group);
        bool condition() const override;
    };
};

// The system policy's source and the management-protocol parameters.
class POLICY : public ParamGroup {
public:
    POLICY();
    EnumParam SYSTEM_LSP_SOURCE;
    StStParam SYSTEM_LSP_FROM_FILE;
    StStParam PMP_SERVERS;
    EnumParam PMP_LOGLEVEL;
    EnumParam PMP_AUTH;
    EnumParam PMP_AUTH_MODE;
    EnumParam PMP_IDTYPE;
    StStParam PMP_IDDATA;
    StStParam LOCAL_CERT_SUBJECT;
    StStParam PSK_NAME;
    UIntParam PMP_TIMEOUT;
    EnumParam DDP_LOGLEVEL;
};

// The update service's settings and state.
class UPDATE : public ParamGroup {
public:
    UPDATE();
    UIntParam CHECK_UPDATE_INTERVAL;
    StStParam PATH;
    StStParam AVAILABLE_UPDATE_VERSION;
    StStParam DOWNLOADED_UPDATE_VERSION;
    StStParam UPDATE_VERSION;
    StStParam SCHEDULE;
    EnumParam SETTING;
    StStParam URL;
    EnumParam MODE;
    StStParam AVAILABLE_UPDATE_NAME;
    StStParam DOWNLOAD_PATH;
    StStParam UPDATE_URI;
    BoolParam VERIFY_DOWNLOADS;
};

// IKE and IPsec tuning, route injection, CRL processing.
class IKE : public ParamGroup {
public:
    IKE();
    EnumParam IKE1_STATUS;
    EnumParam IKE2_STATUS;
    PortParam IKE_PORT;
    PortParam NATT_PORT;
    UIntParam EXCHANGE_TIMEOUT;
    UIntParam SHORT_EXCHANGE_TIMEOUT;
    UIntParam MAX_HALFOPEN;
    UIntParam WNDSIZE_INITIATOR;
    UIntParam WNDSIZE_RESPONDER;
    EnumParam SERVERS_POLICY;
    EnumParam NATT_POLICY;
    EnumParam ERRNTF_POLICY;
    BoolParam IKE1_FRAGM_ENABLED;
    EnumParam IKE2_FRAGMENTATION;
    BoolParam IKE_LIFETIME_JITTER;
    BoolParam IPSEC_LIFETIME_JITTER;
    QcdSParam QCD_SECRET;
    UIntParam NATKA_INTERVAL;
    UIntParam IPSEC_PROV_TRAFFIC;
    UIntParam IPSEC_DELAYED_DELETE_IN_SA;
    EnumParam IPSEC_ANTI_REPLAY_WINDOW;
    EnumParam IPSEC_TFC_PADDING;
    BoolParam SAVE_SA_ON_RELOAD_LSP;
    BoolParam PERSISTENT_SA;
    BoolParam IKECFG_MOST_UNUSED;
    BoolParam IKECFG_AUTO_ROUTE;
    BoolParam RRI;
    UIntParam RRI_TABLE_ID;
    EnumParam CRL_PROCESSING;

    // Neither IKE version enabled.
    class Warning265 : public Warning<IKE> {
    public:
        explicit Warning265(IKE* group);
        bool condition() const override;
    };
    // Routes injected into the main table.
    class Warning329 : public Warning<IKE> {
    public:
        explicit Warning329(IKE* group);
        bool condition() const override;
    };
    // Routes injected into the local table.
    class Warning332 : public Warning<IKE> {
    public:
        explicit Warning332(IKE* group);
        bool condition() const override;
    };
};

}  // namespace Client
}  // namespace LPARAMS
