// The value-name tables of the catalogue, each in its stored order: a name is
// written for the first entry of its value, so the order decides the file text.
#include "settingstore/groups.h"
#include "xlat_codepages.h"

namespace LPARAMS {
namespace Server {

const Variant LOG_LEVEL_VARIANTS[] = {
    {0, "_LL_DISABLED"}, {1, "_LL_EVENTS"}, {2, "_LL_DETAILS"}, {3, "_LL_VERBOSE"}, {0, nullptr}};

const Variant ENCODINGS_VARIANTS[] = {{xlat_cp::koi8r, "XLAT_KOI8R"},
                                      {xlat_cp::cp866, "XLAT_DOS"},
                                      {xlat_cp::cp1251, "XLAT_1251"},
                                      {xlat_cp::utf8, "XLAT_UTF8"},
                                      {0, nullptr}};

const Variant LOG_LANGUAGE_VARIANTS[] = {{0, "LOG_LANG_ENG"}, {1, "LOG_LANG_RUS"}, {0, nullptr}};

const Variant MANAGEMENT_PROTOCOL_VARIANTS[] = {
    {0, "MANAGEMENT_OFF"}, {1, "MANAGEMENT_HTTP"}, {2, "MANAGEMENT_JK"}, {0, nullptr}};

const Variant HA_MODE_VARIANTS[] = {{0, "HA_DISABLED"}, {1, "HA_MULTICAST"}, {0, nullptr}};

const Variant IKE_STATUS_VARIANTS[] = {
    {0, "IKE_STATUS_DISABLED"}, {2, "IKE_STATUS_ENABLED"}, {1, "IKE_STATUS_RESPONDER"}, {0, nullptr}};

const Variant SERVERS_POLICY_VARIANTS[] = {{0, "SERVERS_POLICY_FIRST"}, {1, "SERVERS_POLICY_SEQ"},
                                           {2, "SERVERS_POLICY_PAR2"},  {4, "SERVERS_POLICY_PAR4"},
                                           {8, "SERVERS_POLICY_PAR8"},  {0, nullptr}};

const Variant NATT_POLICY_VARIANTS[] = {{0, "NATT_POLICY_DISABLED"},     {1, "NATT_POLICY_STD"},
                                        {2, "NATT_POLICY_ALL"},          {3, "NATT_POLICY_OLD"},
                                        {4, "NATT_POLICY_AUTO"},         {129, "NATT_POLICY_STD_FORCE"},
                                        {130, "NATT_POLICY_ALL_FORCE"},  {131, "NATT_POLICY_OLD_FORCE"},
                                        {132, "NATT_POLICY_AUTO_FORCE"}, {0, nullptr}};

const Variant ERRNTF_POLICY_VARIANTS[] = {{0, "ERRNTF_POLICY_NEVER"},
                                          {1, "ERRNTF_POLICY_1"},
                                          {10, "ERRNTF_POLICY_10"},
                                          {100, "ERRNTF_POLICY_100"},
                                          {1000, "ERRNTF_POLICY_1000"},
                                          {-1, "ERRNTF_POLICY_ALWAYS"},
                                          {0, nullptr}};

const Variant IKE2_FRAGM_VARIANTS[] = {
    {0, "IKE2_FRAGM_DISABLED"}, {1, "IKE2_FRAGM_AUTO"}, {2, "IKE2_FRAGM_ALWAYS"}, {0, nullptr}};

const Variant ANTI_REPLAY_WINDOW_SIZE_VARIANTS[] = {{0, "0"},      {32, "1*32"},   {64, "2*32"}, {128, "4*32"},
                                                    {256, "8*32"}, {512, "16*32"}, {0, nullptr}};

const Variant TFC_PADDING_VARIANTS[] = {{0, "TFC_PADDING_OFF"}, {1, "TFC_PADDING_ON"}, {0, nullptr}};

const Variant CRL_PROC_VARIANTS[] = {{0, "CRL_DISABLE"}, {1, "CRL_ENABLE"}, {2, "CRL_ENABLE_SOFT"}, {0, nullptr}};

const Variant LSP_SOURCE_VARIANTS[] = {
    {0, "SOURCE_DDP"}, {1, "SOURCE_FILE"}, {2, "SOURCE_PMP"}, {3, "SOURCE_HMC"}, {0, nullptr}};

const Variant PMP_AUTH_VARIANTS[] = {{0, "PMPAUTH_SIG"}, {1, "PMPAUTH_PSK"}, {0, nullptr}};

const Variant PMP_AUTH_MODE_VARIANTS[] = {{0, "PMPAUTH_MM"}, {1, "PMPAUTH_AM"}, {0, nullptr}};

const Variant PMP_ID_TYPE_VARIANTS[] = {{0, "PMPID_KEY_ID"}, {5, "PMPID_KEY_ID_HEX"}, {1, "PMPID_IP"}, {2, "PMPID_DNS"},
                                        {3, "PMPID_EMAIL"},  {4, "PMPID_DN"},         {0, nullptr}};

const Variant UPDATE_SETTING_VARIANTS[] = {
    {13, "UpSrv::DISABLED"}, {14, "UpSrv::LSP"}, {15, "UpSrv::LOCAL"}, {0, nullptr}};

const Variant UPDATE_MODE_VARIANTS[] = {{0, "UpSrv::NO_MODE"},     {1, "UpSrv::IMMEDIATELY"},
                                        {2, "UpSrv::ON_SCHEDULE"}, {3, "UpSrv::DOWNLOAD_ONLY"},
                                        {4, "UpSrv::NOTIFY_ONLY"}, {0, nullptr}};

const Variant IF_TYPE_VARIANTS[] = {
    {0, "IP_ENC_GENERIC"}, {1, "IP_ENC_L2_BRIDGE"}, {2, "IP_ENC_L2_BRIDGE_WITH_IP_FILT"}, {0, nullptr}};

}  // namespace Server
}  // namespace LPARAMS
