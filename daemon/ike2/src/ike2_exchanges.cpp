// The exchanges' entries of IKEv2's unit table.
#include "ike2/ike2_exchanges.h"

#include "ike2/ike2_units.h"

// Each exchange kind has one factory for both roles, so answering and starting entries match. Run
// this before exchanges are created through the table.
void ike2SetExchangeUnit() {
    Ike2UnitOps& units = ike2UnitTable();
    units.answerINIT = newIke2ExchangeINIT;
    units.startINIT = newIke2ExchangeINIT;
    units.answerCHILD = newIke2ExchangeCHILD;
    units.startCHILD = newIke2ExchangeCHILD;
    units.answerINFO = newIke2ExchangeINFO;
    units.startINFO = newIke2ExchangeINFO;
}
