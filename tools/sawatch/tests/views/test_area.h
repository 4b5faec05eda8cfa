// A small monitor area for the framework's tests: records with a text, a
// counter and a log level, their rules (label "Test"), and a list class whose
// view records what the completion did.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cmdlink/stream.h"
#include "kt/fake_monitor.h"
#include "sawatch/monitor_opers.h"
#include "sawatch/monitor_requests.h"

namespace testarea {

struct Record : MON::container_header_t<uint32_t> {
    std::string text;
    uint64_t counter = 0;
    MON::LogLevel_t level = 0;
};

struct Validators {
    typedef Record record_type;
    static const char* label() { return "Test"; }

    MON::t_ValidatorInfoOpers<Record, MON::stropers_Operations,
                              MON::t_FieldValidator<Record, MON::stropers_Operations, &Record::text>>
        name{"name", "Name"};
    MON::t_ValidatorInfoOpers<Record, MON::u64opers_Operations,
                              MON::t_FieldValidator<Record, MON::u64opers_Operations, &Record::counter>>
        pkt_in{"pkt_in", "Packets"};
    MON::t_ValidatorInfoOpers<Record, MON::llopers_Operations,
                              MON::t_FieldValidator<Record, MON::llopers_Operations, &Record::level>>
        log{"log", "Log level"};
    MON::t_ValidatorInfoOpers<Record, MON::stropers_Operations,
                              MON::t_FieldValidator<Record, MON::stropers_Operations, &Record::text>>
        action{"action", "Action"};
    std::vector<const MON::t_ValidatorInfo<Record>*> fields{&name, &pkt_in, &log, &action};
};

typedef MON::t_Validators<Record>::list_t Rules;

// What the view saw of one item.
struct Item {
    uint32_t id = 0;
    unsigned updates = 0;
};

class List : public MON::t_AreaListCommand<List, Item, Record> {
public:
    static constexpr ModuleIdType kModule = kt::rec::kTestAreaModule;
    static constexpr long kListCommand = kt::rec::kTestAreaList;
    static constexpr long kItemCommand = kt::rec::kTestAreaItem;

    static void ClientGet(CommandStreamIn& in, Record& record) {
        if (record.updates == 0) in >> record.text;
        in >> record.counter;
        if (record.updates == 0) in >> record.level;
        record.countDecode();
    }

    ~List() override {
        for (auto& item : items) delete item.second->view;
    }

    Item* itemAdd(Record& record) {
        ++added;
        return new Item{record.id, 0};
    }
    bool itemDel(Item* item, Record&) {
        ++deleted;
        if (keepDeleted) return false;
        delete item;
        return true;
    }
    bool itemUpdate(Item* item, Record&) {
        ++item->updates;
        ++updated;
        return true;
    }

    unsigned added = 0, deleted = 0, updated = 0;
    bool keepDeleted = false;
};

}  // namespace testarea
