// The filter help that a listing prints after its filter words were refused:
// the rule grammar, the area's fields with their sets, each set's
// operations, and one random example command of three rules.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>
#include <string>

#include "sawatch/monitor_rules.h"

namespace MON {

template <class V>
void printFilterHelp(const char* exampleCommand) {
    printf("\n-filter <filtering rules>\n");
    printf("<filtering rules> format:\n\t<rule1> <and|or> <rule2> ... \n");
    printf("<ruleN> format:\n\t<field> <operation> <etalon>\n");
    printf("\n<field>s:\n");
    printValidatorsFields<V>();
    printf("\n<operation>s:\n");
    std::set<std::string> printed;
    printValidatorsOperations<V>(printed);
    printf("\n");
    srand(static_cast<unsigned>(time(nullptr)));
    (void)rand();
    printf("\nExample:\n%s", exampleCommand);
    printValidatorsExample<V>("test1");
    printf(" or ");
    printValidatorsExample<V>("test2");
    printf(" and ");
    printValidatorsExample<V>("test3");
    fflush(stdout);
}

}  // namespace MON
