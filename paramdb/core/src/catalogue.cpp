// The catalogue of the card's parameters: the two descriptor tables (ids 1000-1207 and
// 2000-2038), their value stores and the timing-engine id map.
//
// Each row is data: id, name, flags, index counts, value type, place in the stores, range (for
// text rows the longest text), validator, action and getter names, converter and the store's
// initial contents.
// Rows that share a store name the same array: the fixed and non-fixed VLAN tables of each IP
// version are shared by their configure, modify, delete, state and route rows, and "TOD Source"
// and "RTE TOD Source" are one byte.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>

#include "paramdb/descriptor.h"
#include "paramdb/detail/internal.h"
#include "paramdb/records.h"
#include "paramdb/validators.h"

namespace paramdb {

// Value stores of a database, one array per row that keeps values (flat-index order).
struct detail::ParamStores {
  // The number in each array's name is the id that a row passes to S(id). The macro hands on a
  // byte offset, so nothing at compile time ties the element type and length here to the row's
  // value type and index counts: change both places together. Row 1000 is UINT32 with counts 1 x 1
  // x 1, which makes one 32-bit element.
  std::uint32_t s1000[1];
  // Counts 2 x 1 x 1 give two elements, while the row's initial text is the single value "1". An
  // initial text therefore need not list one value per element.
  std::uint8_t s1005[2];
  // Four elements from 2 x 2 x 1, the shape of many card rows. Arrays of this length are addressed
  // by the first two indexes, with a third index count of 1.
  std::uint8_t s1009[4];
  IpConfigRecord s1010[4];
  std::uint8_t s1011[4];
  // Rows 1012, 1013 and 1014 all name S(1012), so they reach the same 2 x 2 x 16 = 64 records
  // through different value types and validators. Row 1012 alone carries initial contents for
  // them; the other two leave that column null.
  VlanRecord s1012[64];
  // The state of a fixed VLAN lies outside its record. Row 1015 has the same index counts as row
  // 1012, so one index triple selects both the record in s1012 and its state here, and a write to
  // one array leaves the other as it was.
  std::uint8_t s1015[64];
  // Three values pass the range check, 0 to 2, so code that reads this byte must not treat it as a
  // yes-or-no flag.
  std::uint8_t s1017[1];
  // Two elements, selected by the first index alone, whereas the neighbouring s1022 has an element
  // for each pair of the first two indexes.
  std::uint8_t s1021[2];
  std::uint8_t s1022[4];
  // The limit of 1500 is beyond a byte, and the row's type is UINT32. Zero is below the minimum of
  // 1, so zeroed memory is not yet an acceptable value; the row's initial text supplies 500.
  std::uint32_t s1023[4];
  // Seven values pass, 0 to 6. Row 1102 has the same limits but its own array, so a new value has
  // to be allowed in both rows if both are to take it.
  std::uint8_t s1024[4];
  // Each text needs 8 pairs of hex digits and 7 colons, 8 x 2 + 7 = 23 characters, plus the
  // terminating null: 24 bytes. The row's maximum of 23 leaves the null out, so raise the two
  // numbers together.
  char s1025[4][24];
  // All 256 values of the byte are in range, which leaves no number free to mean "not set". Each
  // element starts from the row's text "128".
  std::uint8_t s1026[4];
  std::uint8_t s1027[4];
  std::uint8_t s1028[4];
  // The limit 63 is what six bits hold. Row 1096 has no store and a limit of 252, which is 63
  // shifted left by two bits; that form comes from its getter and is not kept here.
  std::uint8_t s1029[4];
  // Kept apart from the number in s1029, so writing 0 here does not overwrite the DSCP that was
  // set there.
  std::uint8_t s1030[4];
  // Signed because the range is -7 to 7. In an unsigned byte -7 would read back as 249 and fall
  // outside the row's limits.
  std::int8_t s1031[4];
  // Narrower than its two neighbours: -4 to 4 here against -7 to 7 in s1031 and s1033. A value
  // taken from one of those can be out of range for this row.
  std::int8_t s1032[4];
  std::int8_t s1033[4];
  // The limit 4094 needs 12 bits, so a byte would not do. Zero is in range as well and is the
  // initial value.
  std::uint16_t s1034[4];
  std::int8_t s1035[4];
  // Shares the limits -4 to 4 with s1032 but starts at 1 instead of -3.
  std::int8_t s1036[4];
  std::int8_t s1037[4];
  std::uint8_t s1038[4];
  // Starts at its own upper limit, 1000, and has a minimum of 10. Zeroed memory would be out of
  // range, so the initial contents have to be in place before the value is used.
  std::uint32_t s1039[4];
  // Ten entries for each pair of the first two indexes, 2 x 2 x 10 = 40. The seven arrays s1040 to
  // s1046 have this same shape, so one index triple picks the state, address, VLAN id, clock id
  // and three intervals of one entry. A change of the count has to reach all seven and their rows.
  std::uint8_t s1040[40];
  char s1041[40][46];
  // Zero to 4094 for each of the 40 entries, in the same 16-bit element as s1034.
  std::uint16_t s1042[40];
  // The same 23 characters plus null as s1025, here for 40 entries; row 1043 names no getter,
  // while row 1025 does.
  char s1043[40][24];
  // Takes -7 to 7 like the multicast array s1035 but starts at -3 where that one starts at 0.
  std::int8_t s1044[40];
  std::int8_t s1045[40];
  // Starts at -3, whereas its multicast counterpart s1037 starts at the lower limit, -7.
  std::int8_t s1046[40];
  // One element for the whole database, while s1050 next to it has one for each value of the first
  // index.
  std::uint8_t s1049[1];
  std::uint8_t s1050[2];
  // Two rows point at this byte: 1053 and, in the engine table, 2024. A write through either is
  // seen through both, yet each names its own action, so running one row's action does not run the
  // other's. Row 2024 leaves its initial contents null because the "0" of row 1053 already covers
  // the byte. Both rows must keep the type UINT8.
  std::uint8_t s1053[1];
  // Takes 0 or 1, while row 1021 also takes 2. A value read from s1021 therefore cannot be copied
  // here without a decision about the 2.
  std::uint8_t s1060[1];
  // Row 1064 names no validator, action or getter. Its minimum and maximum are both 0 while the
  // initial value is 512000, so those two columns must not be read as limits on this element.
  std::uint32_t s1064[1];
  std::uint8_t s1065[4];
  // Three values, 0 to 2, unlike s1065 just above, which takes 0 or 1.
  std::uint8_t s1066[4];
  char s1068[4][16];
  char s1069[4][24];
  // The lower limit is -6, one above the -7 of the other PTP interval arrays such as s1035, and it
  // is also the initial value.
  std::int8_t s1070[4];
  // Limits of 10 to 1000 as in s1039, but with 300 as the start, not the maximum.
  std::uint32_t s1071[4];
  char s1072[4][16];
  char s1073[4][24];
  std::uint8_t s1074[4];
  // Four values pass, 0 to 3, which two bits would hold; the element is a byte because the row's
  // type is UINT8.
  std::uint8_t s1075[4];
  char s1077[4][16];
  std::uint16_t s1078[4];
  // The row gives the range 0 to 1 but names no validator, so the row itself does not enforce that
  // range: whoever writes this byte has to keep to it.
  std::uint8_t s1085[1];
  std::uint8_t s1088[2];
  // Starts at 2, as the probe array s1130 does, whereas the VLAN id in s1034 starts at 0. The
  // limits are the same for all of them.
  std::uint16_t s1089[4];
  // Takes 0 to 2, one value more than the NTP counterpart s1129, so the two cannot share a table
  // of meanings.
  std::uint8_t s1093[4];
  // Same record type and same initial text as s1010 but separate memory: writing row 1010 leaves
  // these records alone. Code that wants both to agree has to write both.
  IpConfigRecord s1094[4];
  // A separate copy in the shape of s1012. Both rows start from "@vlan", and rows 1013 and 1014
  // point at s1012, so a modify or a delete does not reach this array.
  VlanRecord s1095[64];
  std::uint8_t s1097[4];
  // Zero is refused, since the range is 1 to 255. The initial value 64 also applies to the NTP
  // counterpart s1123.
  std::uint8_t s1098[4];
  // The range 2 to 10 excludes both 0 and 1, so zeroed memory is not a valid setting; the row
  // supplies 3.
  std::uint8_t s1099[4];
  std::uint8_t s1101[4];
  // The same limits and start as s1024 but an independent setting, so a change of one profile does
  // not alter the other.
  std::uint8_t s1102[4];
  std::uint8_t s1103[4];
  // The limit 3600 exceeds a byte, and the minimum is 10. The initial value is 300.
  std::uint32_t s1106[4];
  // Rows 1107 to 1110 have a validator and a store but neither action nor getter. A value written
  // to them is still checked and kept, and run_param_action answers 0 without calling anything.
  std::uint8_t s1107[1];
  std::uint8_t s1108[1];
  // Minimum and maximum are both 0 and the row does have a validator, so 0 is the single value its
  // range admits.
  std::uint8_t s1109[1];
  // The limit 2147483647 is the largest signed 32-bit number, and also the start value.
  // parse_long32 delivers signed 32-bit numbers, so the upper half of this unsigned element lies
  // beyond what it can produce.
  std::uint32_t s1110[1];
  // Takes 2 or 3. Anything that uses the value as an array position has to subtract the 2 first.
  std::uint8_t s1111[1];
  // The range 1 to 127 keeps the top bit clear and leaves out 0; both elements start at the
  // minimum.
  std::uint8_t s1113[2];
  std::uint8_t s1114[2];
  // Validated and stored like its neighbours, but the row names no action, so a new value causes
  // no callback.
  std::uint8_t s1116[4];
  // Takes 0 to 3, and 0 is the start. One element serves the whole database, so there is no index
  // for it beyond zero.
  std::uint8_t s1118[1];
  std::uint8_t s1119[1];
  std::uint8_t s1120[4];
  // Same 0 to 63 range as the PTP array s1029, held separately, so the two services can carry
  // different numbers. Its on-off state is in s1122.
  std::uint8_t s1121[4];
  std::uint8_t s1122[4];
  std::uint8_t s1123[4];
  // No validator is named, so the limits 1 to 120000 are not enforced by the row. The initial
  // value equals the upper limit.
  std::uint32_t s1126[1];
  // Begins with the same four addresses as s1068 but is its own array; a change of one probe's
  // address does not move the other's.
  char s1127[4][16];
  // Accepts -6 to 7 like s1070 but starts at 4, so the two probes differ although their limits
  // agree.
  std::int8_t s1128[4];
  std::uint8_t s1129[4];
  std::uint16_t s1130[4];
  // Numbered from 1, with 1 and 2 as the accepted values. Zero is what the memory holds before the
  // initial contents are applied, and it is not a valid option.
  std::uint8_t s1131[1];
  // The row has a validator but no action, so run_param_action returns 0 for it and the stored
  // byte is all that a write changes.
  std::uint8_t s1133[1];
  std::uint8_t s1134[4];
  // 2 x 2 x 484 = 1936 records behind six rows: 1135 to 1138, 1144 and 1145. Configure, modify,
  // delete, state and the two route rows are different views of one record, and row 1135 alone
  // gives it initial contents. The state has no array of its own, unlike s1015 for the fixed
  // VLANs, so row 1138 works on these records too. A change to DynVlanRecord touches all six.
  DynVlanRecord s1135[1936];
  // Starts at 2 for all four elements, the same as the probe's s1130, but is a separate setting
  // with an action of its own.
  std::uint16_t s1140[4];
  // As large as s1135 and started from the same "@free", but row 1141 is the one row that points
  // here. A delete or an added route in s1135 is not reflected until this array is written as
  // well.
  DynVlanRecord s1141[1936];
  // Takes 1 or 2 and starts at 1, so it cannot index a two-element array directly.
  std::uint8_t s1149[4];
  // The limit 255 would fit a byte, but the row's type is UINT32. Narrowing the element without
  // changing that type would make an access by type run over the neighbouring bytes.
  std::uint32_t s1150[4];
  std::uint8_t s1151[1];
  // Thirty-two hex digits plus the null. Minimum and maximum of the row are both 32, because this
  // form has no colons and no shortened zeros: "FE80" is followed by 28 more digits. The address
  // texts in s1041 use the usual notation and are not interchangeable with these.
  char s1152[4][33];
  // The IPv6 counterpart of s1068. Both arrays exist side by side, so setting one address does not
  // erase the other.
  char s1153[4][33];
  // The range 10 to 100 leaves out zero, and the start is 90. The NTP counterpart s1155 has the
  // same limits and start but its own action.
  std::uint8_t s1154[4];
  std::uint8_t s1155[4];
  std::uint8_t s1156[4];
  // Signed by the row's type INT32 although the range is 1 to 1000000. Zero and negative numbers
  // are out of range, so the sign is not used.
  std::int32_t s1157[4];
  // Rows 1158 to 1163 name a getter as well as a store and an action. Their value can thus come
  // from two places, the array here or the bound getter, and an unbound getter answers
  // kParamNotSupported.
  std::uint8_t s1158[4];
  // A minimum of 60 and a start of 100, higher at the low end than the 10 of s1106.
  std::uint32_t s1159[4];
  std::uint16_t s1160[4];
  // The range ends at zero, -3 to 0, so every positive number is refused. It starts at -2.
  std::int8_t s1161[4];
  // The range -7 to -4 does not contain zero. Memory that is zeroed but not yet initialised is
  // therefore out of range, and the start value -6 has to be applied first.
  std::int8_t s1162[4];
  // Zero is allowed here and is the start, unlike s1039, whose minimum is 10. Both have the same
  // upper limit, 1000.
  std::uint32_t s1163[4];
  std::uint8_t s1167[4];
  // Starts at 1, as do s1169 and s1170, while s1167 above starts at 0 with the same limits.
  std::uint8_t s1168[4];
  std::uint8_t s1169[4];
  std::uint8_t s1170[4];
  // Other rows depend on this value: the checks of the ping target and of the unicast address
  // accept a text according to the version set for the addressed card and port. The version has to
  // be set before an address of the other kind is offered, except while an archive loads, when the
  // unicast check takes either kind.
  std::uint8_t s1177[4];
  // Each element has three parts separated by commas, like s1010, but the middle one is the number
  // 64 and the two addresses are 32 hex digits long. The IPv4 records stay in s1010, so both
  // configurations are kept at once.
  IpConfigV6Record s1178[4];
  // The IPv6 counterpart of s1012, with the same 64 positions. Rows 1179, 1180 and 1181 work on
  // these records, and row 1179 gives the initial contents.
  VlanV6Record s1179[64];
  // State for the records in s1179, found with the same three indexes. It is separate from s1015,
  // so an IPv4 VLAN and an IPv6 VLAN at the same position have independent states.
  std::uint8_t s1182[64];
  // Its own copy of 64 records that only row 1183 points at; modify and delete act on s1179
  // instead.
  VlanV6Record s1183[64];
  // Six rows use these 1936 records: 1188 to 1191, 1195 and 1196. As with s1135, the state belongs
  // to the record and no separate array exists for it. The initial text is "@free64" here and
  // "@free" for the IPv4 table, so the two are not interchangeable.
  DynVlanV6Record s1188[1936];
  // Same type, length and initial text as s1188 but other memory, reached through row 1193 alone.
  // Both arrays must grow together if the count of 484 changes.
  DynVlanV6Record s1193[1936];
  // Counts 1 x 2 x 6 give 12 elements. The nine arrays s1199 to s1207 share this shape, so one
  // index triple selects a complete override entry across them. The first index count is 1, unlike
  // the 2 of the port settings, so a first index of 1 is outside these arrays.
  std::uint8_t s1199[12];
  // The initial text lists six values, "248|248|7|6|7|52", for twelve elements. Six is the third
  // index count, so the list must not be read as one value per element. The upper limit is 248,
  // below what the byte could hold.
  std::uint8_t s1200[12];
  // The limit is 254, so 255 is refused although the byte could store it.
  std::uint8_t s1201[12];
  // The one array of the nine with 16-bit elements. Its range 0 to 65535 uses all of them, and
  // every listed start is the same 25600.
  std::uint16_t s1202[12];
  std::uint8_t s1203[12];
  // Starts from "0|0|1|1|1|0", the same list as s1205. The two are separate settings all the same,
  // each with its own action.
  std::uint8_t s1204[12];
  std::uint8_t s1205[12];
  // Starts from "0|0|1|1|1|1", which differs from s1204 and s1205 in the sixth value. s1207 uses
  // this list too.
  std::uint8_t s1206[12];
  std::uint8_t s1207[12];
  // Engine settings follow from here. The range 100 to 200000 is too large for 16 bits, and the
  // start is 7200.
  std::uint32_t s2000[1];
  // A full 32-bit element for a value of 0 or 1: many engine rows use UINT32 whatever their range,
  // so code that reads them by pointer needs the 32-bit type.
  std::uint32_t s2001[1];
  // The initial value 255 lies outside the row's 0 to 0, and the row names no validator, so those
  // limits are not applied to it.
  std::uint8_t s2002[1];
  std::uint32_t s2003[1];
  // Two elements, while s2005 and s2006 have five. A first index that is valid for those can be
  // past the end here.
  std::uint32_t s2004[2];
  // Starts from "1|16|16|7|8", one value for each of the five elements. The number 16 appears
  // twice, so priorities are not unique and cannot identify an input.
  std::uint32_t s2005[5];
  // Starts from "1|0|0|1|1". The two zeros stand at the positions where s2005 starts with 16.
  std::uint32_t s2006[5];
  // Two elements, as in s2008 to s2010, so these four arrays are addressed with the same first
  // index. Values run from 0 to 5.
  std::uint32_t s2007[2];
  std::uint32_t s2008[2];
  std::uint32_t s2009[2];
  // The range is 4 to 8 and the start is the upper end. Zero is not valid here, which
  // distinguishes it from the 0 or 1 in s2009.
  std::uint32_t s2010[2];
  // Five elements again, like s2005, with 1 to 9 accepted. The first starts at 1 and the other
  // four at 3.
  std::uint32_t s2011[5];
  // Four elements, as in all arrays from s2013 to s2018, so one first index addresses the same
  // output in each of them.
  std::uint32_t s2013[4];
  // Has the limits 0 to 5 and the start 1 of the input array s2007, but four elements where that
  // one has two.
  std::uint32_t s2014[4];
  std::uint32_t s2015[4];
  std::uint32_t s2016[4];
  std::uint32_t s2017[4];
  // Takes 0 to 3 and starts at 3, as the single elements s2020 and s2022 do.
  std::uint32_t s2018[4];
  std::uint32_t s2019[1];
  std::uint32_t s2020[1];
  std::uint32_t s2021[1];
  std::uint32_t s2022[1];
  // Row 2025 names no validator, action or getter, and its limits of 0 to 0 do not cover the
  // initial value 1. Whoever writes the byte decides what is acceptable.
  std::uint8_t s2025[1];
  std::uint8_t s2031[1];
  // Starts at 9, the upper limit of the row. No validator is named, so the range 1 to 9 binds the
  // writer and is not checked by the row.
  std::uint8_t s2033[1];
  // Counts 6 x 4 x 1 give 24 elements. The initial text "0|0|1|1" has four values, as many as the
  // second index count, so it is not a list of all 24.
  std::uint32_t s2036[24];
};

// Defined where ParamStores is a complete type. Code that sees just its declaration can then own
// the stores through this deleter without knowing their layout.
void detail::ParamStoresDeleter::operator()(ParamStores* s) const { delete s; }

// The parentheses matter: they zero the whole structure, where a plain new would leave the numbers
// and texts indeterminate. Rows with a minimum above 0, such as 1039 with 10, are not valid in
// that state until their initial contents are applied. The caller owns the result and releases it
// through ParamStoresDeleter.
detail::ParamStores* detail::new_param_stores() { return new ParamStores(); }

namespace {

// A row's place in the stores.
#define S(id) \
  StoreSlot { static_cast<std::int32_t>(offsetof(detail::ParamStores, s##id)) }
// Marks a row that has no array in ParamStores. Such rows work through their action or getter, or
// are placeholders like 1063 that name neither.
constexpr StoreSlot kNoStore{};

// Columns: id, name, flags, ind1 x ind2 x ind3, type, store, min, max, check, act, get, convert,
// initial contents. One row a line, as the tables are read.
// clang-format off
constexpr ParamDescriptor card_rows[] = {
    {1000, "Leap Seconds", 0x0281, 1, 1, 1, ISTATE_PARAM_UINT32, S(1000), 20, 255, istate_check_range, "istate_act_leap_sec", "istate_read_leap_sec", nullptr, "37"},
    {1001, "Restore Config", 0x0004, 1, 1, 1, ISTATE_PARAM_UINT8, kNoStore, 0, 2, istate_check_range, "istate_act_restore_cfg", nullptr, nullptr, nullptr},
    {1002, "Backup Config Local", 0x0004, 2, 1, 1, ISTATE_PARAM_NONE, kNoStore, 0, 0, nullptr, "istate_act_backup_cfg_local", nullptr, nullptr, nullptr},
    {1003, "Backup Config To IMC", 0x0004, 1, 1, 1, ISTATE_PARAM_NONE, kNoStore, 0, 0, nullptr, "istate_act_backup_cfg_to_imc", nullptr, nullptr, nullptr},
    {1004, "IOC Inventory", 0x0018, 2, 1, 1, ISTATE_PARAM_NONE, kNoStore, 0, 0, nullptr, nullptr, "istate_read_ioc_inventory", nullptr, nullptr},
    {1005, "IOC State", 0x0000, 2, 1, 1, ISTATE_PARAM_UINT8, S(1005), 0, 1, istate_check_range, "istate_act_ioc_state", nullptr, nullptr, "1"},
    {1006, "IOC Standby", 0x0008, 2, 1, 1, ISTATE_PARAM_NONE, kNoStore, 0, 0, nullptr, "istate_act_ioc_standby", "istate_read_ioc_standby", nullptr, nullptr},
    {1007, "IOC Image", 0x0008, 2, 1, 1, ISTATE_PARAM_UINT8, kNoStore, 1, 2, istate_check_range, "istate_act_image", "istate_read_ioc_image", nullptr, nullptr},
    {1008, "IOC Image Info", 0x0018, 2, 1, 1, ISTATE_PARAM_NONE, kNoStore, 0, 0, nullptr, nullptr, "istate_read_ioc_image_info", nullptr, nullptr},
    {1009, "VLAN Mode", 0x0000, 2, 2, 1, ISTATE_PARAM_UINT8, S(1009), 0, 1, istate_check_range, "istate_act_vlan_mode", nullptr, nullptr, "0"},
    {1010, "IOC IP Config", 0x0000, 2, 2, 1, ISTATE_PARAM_IP_CONFIG, S(1010), 0, 0, istate_check_ip_config, nullptr, nullptr, nullptr, "192.168.1.11,255.255.255.0,0.0.0.0|192.168.2.11,255.255.255.0,0.0.0.0|192.168.1.21,255.255.255.0,0.0.0.0|192.168.2.21,255.255.255.0,0.0.0.0"},
    {1011, "IOC IP State", 0x0000, 2, 2, 1, ISTATE_PARAM_UINT8, S(1011), 0, 1, istate_check_range, "istate_act_ip_state", nullptr, nullptr, "1"},
    {1012, "VLAN Config", 0x0000, 2, 2, 16, ISTATE_PARAM_VLAN, S(1012), 0, 0, istate_check_vlan_config, nullptr, nullptr, nullptr, "@vlan"},
    {1013, "VLAN Modify", 0x0000, 2, 2, 16, ISTATE_PARAM_VLAN_MOD, S(1012), 0, 0, istate_check_vlan_mod, nullptr, nullptr, nullptr, nullptr},
    {1014, "VLAN Delete", 0x0000, 2, 2, 16, ISTATE_PARAM_VLAN_DEL, S(1012), 0, 0, istate_check_vlan_del, "istate_act_vlan_del", nullptr, nullptr, nullptr},
    {1015, "VLAN State", 0x0000, 2, 2, 16, ISTATE_PARAM_UINT8, S(1015), 0, 1, istate_check_range, "istate_act_vlan_state", nullptr, nullptr, "0"},
    {1016, "IOC IP Status", 0x0018, 2, 1, 4094, ISTATE_PARAM_STRING, kNoStore, 0, 0, nullptr, nullptr, "istate_read_ip_status", nullptr, nullptr},
    {1017, "IOC Intra Comm", 0x0080, 1, 1, 1, ISTATE_PARAM_UINT8, S(1017), 0, 2, istate_check_range, "istate_act_intra_comm", nullptr, nullptr, "1"},
    {1018, "Ping", 0x0004, 2, 2, 4096, ISTATE_PARAM_STRING, kNoStore, 0, 0, istate_check_ping_addr, "istate_act_ping", nullptr, nullptr, nullptr},
    {1019, "PTP Status", 0x0018, 2, 2, 1, ISTATE_PARAM_STRING, kNoStore, 0, 0, nullptr, nullptr, "istate_read_ptp_status", nullptr, nullptr},
    {1020, "PTP Config", 0x0018, 2, 2, 1, ISTATE_PARAM_STRING, kNoStore, 0, 0, nullptr, nullptr, "istate_read_ptp_config", nullptr, nullptr},
    {1021, "PTP Timescale", 0x0000, 2, 1, 1, ISTATE_PARAM_UINT8, S(1021), 0, 2, istate_check_range, "istate_act_ptp_timescale", nullptr, nullptr, "0"},
    {1022, "PTP State", 0x0000, 2, 2, 1, ISTATE_PARAM_UINT8, S(1022), 0, 1, istate_check_range, "istate_act_ptp_state", nullptr, nullptr, "1"},
    {1023, "PTP Max Number Clients", 0x0000, 2, 2, 1, ISTATE_PARAM_UINT32, S(1023), 1, 1500, istate_check_range, "istate_act_ptp_max_clients", "istate_read_ptp_max_clients", nullptr, "500"},
    {1024, "PTP Profile", 0x0000, 2, 2, 1, ISTATE_PARAM_UINT8, S(1024), 0, 6, istate_check_range, "istate_act_ptp_profile", nullptr, nullptr, "0"},
    {1025, "PTP ClockId", 0x0000, 2, 2, 1, ISTATE_PARAM_STRING, S(1025), 0, 23, istate_check_clock_id, "istate_act_ptp_clockid", "clock_id_from_mac", nullptr, "FF:FF:FF:FF:FF:FF:FF:FF"},
    {1026, "PTP Priority 1", 0x0000, 2, 2, 1, ISTATE_PARAM_UINT8, S(1026), 0, 255, istate_check_range, "istate_act_ptp_priority1", nullptr, nullptr, "128"},
    {1027, "PTP Priority 2", 0x0000, 2, 2, 1, ISTATE_PARAM_UINT8, S(1027), 0, 255, istate_check_range, "istate_act_ptp_priority2", nullptr, nullptr, "128"},
    {1028, "PTP Domain", 0x0000, 2, 2, 1, ISTATE_PARAM_UINT8, S(1028), 0, 255, istate_check_range, "istate_act_ptp_domain", nullptr, nullptr, "0"},
    {1029, "PTP DSCP", 0x0000, 2, 2, 1, ISTATE_PARAM_UINT8, S(1029), 0, 63, istate_check_range, "istate_act_ptp_dscp", nullptr, nullptr, "0"},
    {1030, "PTP DSCP State", 0x0000, 2, 2, 1, ISTATE_PARAM_UINT8, S(1030), 0, 1, istate_check_range, "istate_act_ptp_dscp_state", nullptr, nullptr, "0"},
    {1031, "PTP Sync Limit", 0x0000, 2, 2, 1, ISTATE_PARAM_INT8, S(1031), -7, 7, istate_check_range, "istate_act_ptp_sync_limit", nullptr, nullptr, "-7"},
    {1032, "PTP Announce Limit", 0x0000, 2, 2, 1, ISTATE_PARAM_INT8, S(1032), -4, 4, istate_check_range, "istate_act_ptp_announce_limit", nullptr, nullptr, "-3"},
    {1033, "PTP Delay Limit", 0x0000, 2, 2, 1, ISTATE_PARAM_INT8, S(1033), -7, 7, istate_check_range, "istate_act_ptp_delay_limit", nullptr, nullptr, "-7"},
    {1034, "PTP Multicast VlanId", 0x0000, 2, 2, 1, ISTATE_PARAM_UINT16, S(1034), 0, 4094, istate_check_range, "istate_act_ptp_multicast_vlanid", nullptr, nullptr, "0"},
    {1035, "PTP Multicast Sync Intv", 0x0000, 2, 2, 1, ISTATE_PARAM_INT8, S(1035), -7, 7, istate_check_range, "istate_act_ptp_multicast_sync_int", nullptr, nullptr, "0"},
    {1036, "PTP Multicast Announce Intv", 0x0000, 2, 2, 1, ISTATE_PARAM_INT8, S(1036), -4, 4, istate_check_range, "istate_act_ptp_multicast_announce_int", nullptr, nullptr, "1"},
    {1037, "PTP Multicast Delay Intv", 0x0000, 2, 2, 1, ISTATE_PARAM_INT8, S(1037), -7, 7, istate_check_range, "istate_act_ptp_multicast_delay_int", nullptr, nullptr, "-7"},
    {1038, "PTP Unicast Negotiation", 0x0000, 2, 2, 1, ISTATE_PARAM_UINT8, S(1038), 0, 1, istate_check_range, "istate_act_ptp_unicast_nego", nullptr, nullptr, "1"},
    {1039, "PTP Unicast Lease Duration", 0x0000, 2, 2, 1, ISTATE_PARAM_UINT32, S(1039), 10, 1000, istate_check_range, "istate_act_ptp_unicast_lease_duration", nullptr, nullptr, "1000"},
    {1040, "PTP Unicast State", 0x0080, 2, 2, 10, ISTATE_PARAM_UINT8, S(1040), 0, 1, istate_check_range, "istate_act_ptp_unicast_state", nullptr, nullptr, "0"},
    {1041, "PTP Unicast Addr", 0x0000, 2, 2, 10, ISTATE_PARAM_STRING, S(1041), 0, 45, istate_check_unicast_addr, "istate_act_ptp_unicast_addr", nullptr, nullptr, "0.0.0.0"},
    {1042, "PTP Unicast VlanId", 0x0000, 2, 2, 10, ISTATE_PARAM_UINT16, S(1042), 0, 4094, istate_check_range, "istate_act_ptp_unicast_vlanid", nullptr, nullptr, "0"},
    {1043, "PTP Unicast ClockId", 0x0000, 2, 2, 10, ISTATE_PARAM_STRING, S(1043), 0, 23, istate_check_clock_id, "istate_act_ptp_unicast_clockid", nullptr, nullptr, "FF:FF:FF:FF:FF:FF:FF:FF"},
    {1044, "PTP Unicast Sync Intv", 0x0000, 2, 2, 10, ISTATE_PARAM_INT8, S(1044), -7, 7, istate_check_range, "istate_act_ptp_unicast_sync_int", nullptr, nullptr, "-3"},
    {1045, "PTP Unicast Announce Intv", 0x0000, 2, 2, 10, ISTATE_PARAM_INT8, S(1045), -4, 4, istate_check_range, "istate_act_ptp_unicast_announce_int", nullptr, nullptr, "1"},
    {1046, "PTP Unicast Delay Intv", 0x0000, 2, 2, 10, ISTATE_PARAM_INT8, S(1046), -7, 7, istate_check_range, "istate_act_ptp_unicast_delay_int", nullptr, nullptr, "-3"},
    {1047, "PTP Port", 0x001a, 2, 2, 1, ISTATE_PARAM_UINT16, kNoStore, 0, 0, nullptr, nullptr, "istate_read_ptp_port", nullptr, nullptr},
    {1048, "IOC Reboot", 0x0004, 2, 1, 1, ISTATE_PARAM_NONE, kNoStore, 0, 0, nullptr, "istate_act_reboot", nullptr, nullptr, nullptr},
    {1049, "Reduncancy", 0x0000, 1, 1, 1, ISTATE_PARAM_UINT8, S(1049), 0, 1, istate_check_range, "istate_act_redund_card", nullptr, nullptr, "1"},
    {1050, "Reduncancy Port", 0x0001, 2, 1, 1, ISTATE_PARAM_UINT8, S(1050), 0, 1, istate_check_range, "istate_act_redund_port", nullptr, nullptr, "0"},
    {1051, "Redundancy Active Port", 0x0008, 2, 1, 1, ISTATE_PARAM_UINT8, kNoStore, 0, 1, istate_check_range, "istate_act_redund_act_port", "istate_read_redund_act_port", nullptr, nullptr},
    {1052, "IOC Hardware Status", 0x0018, 2, 1, 1, ISTATE_PARAM_STRING, kNoStore, 0, 0, nullptr, nullptr, "istate_read_hw_status", nullptr, nullptr},
    {1053, "TOD Source", 0x0000, 1, 1, 1, ISTATE_PARAM_UINT8, S(1053), 0, 1, istate_check_range, "istate_act_ioc_tod_source", nullptr, nullptr, "0"},
    {1054, "Upgrade", 0x0004, 1, 1, 1, ISTATE_PARAM_NONE, kNoStore, 0, 0, nullptr, "istate_act_upgrade", nullptr, nullptr, nullptr},
    {1055, "Upgrade Status", 0x0018, 2, 1, 1, ISTATE_PARAM_UINT8, kNoStore, 0, 0, nullptr, nullptr, "istate_read_upgrade_status", nullptr, nullptr},
    {1056, "IOC LED", 0x0018, 2, 1, 1, ISTATE_PARAM_STRING, kNoStore, 0, 0, nullptr, nullptr, "istate_read_ioc_led", nullptr, nullptr},
    {1057, "Effective Card Id", 0x001a, 2, 1, 1, ISTATE_PARAM_UINT8, kNoStore, 0, 0, nullptr, nullptr, "istate_read_effective_card_id", nullptr, nullptr},
    {1058, "Active Packet Engine", 0x000a, 2, 2, 1, ISTATE_PARAM_UINT8, kNoStore, 0, 1, istate_check_range, "istate_act_active_packet_engine", "istate_read_active_packet_engine", nullptr, nullptr},
    {1059, "IOC IP Restart", 0x0404, 2, 2, 1, ISTATE_PARAM_NONE, kNoStore, 0, 0, nullptr, "istate_act_ip_restart", nullptr, nullptr, nullptr},
    {1060, "Current PTP Timescale", 0x0040, 1, 1, 1, ISTATE_PARAM_UINT8, S(1060), 0, 1, istate_check_range, "istate_act_current_timescale", "istate_read_current_timescale", nullptr, "1"},
    {1061, "PTP Clients", 0x0018, 2, 2, 1, ISTATE_PARAM_STRING, kNoStore, 0, 0, nullptr, nullptr, "istate_read_ptp_clients", nullptr, nullptr},
    {1062, "PTP Config Unicast", 0x0018, 2, 2, 10, ISTATE_PARAM_STRING, kNoStore, 0, 0, nullptr, nullptr, "istate_read_ptp_config_unicast", nullptr, nullptr},
    {1063, "", 0x8008, 1, 1, 1, ISTATE_PARAM_NONE, kNoStore, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
    {1064, "PTP Packet Rate", 0x0050, 1, 1, 1, ISTATE_PARAM_UINT32, S(1064), 0, 0, nullptr, nullptr, nullptr, nullptr, "512000"},
    {1065, "Link Auto-Negotiation", 0x0001, 2, 2, 1, ISTATE_PARAM_UINT8, S(1065), 0, 1, istate_check_range, "istate_act_link_auto_neg", nullptr, nullptr, "1"},
    {1066, "Link Speed", 0x0001, 2, 2, 1, ISTATE_PARAM_UINT8, S(1066), 0, 2, istate_check_range, "istate_act_link_speed", nullptr, nullptr, "0"},
    {1067, "Current Link Speed", 0x0018, 2, 2, 1, ISTATE_PARAM_UINT32, kNoStore, 0, 0, nullptr, nullptr, "istate_read_curr_link_speed", nullptr, nullptr},
    {1068, "PTP Active Probe GM IP", 0x0000, 2, 2, 1, ISTATE_PARAM_STRING, S(1068), 0, 15, istate_check_ip_addr, nullptr, nullptr, nullptr, "192.168.1.11|192.168.2.11|192.168.1.21|192.168.2.21"},
    {1069, "PTP Active Probe GM Clock Id", 0x0000, 2, 2, 1, ISTATE_PARAM_STRING, S(1069), 0, 23, istate_check_clock_id, nullptr, nullptr, nullptr, "FF:FF:FF:FF:FF:FF:FF:FF"},
    {1070, "PTP Active Probe Interval", 0x0000, 2, 2, 1, ISTATE_PARAM_INT8, S(1070), -6, 7, istate_check_range, nullptr, nullptr, nullptr, "-6"},
    {1071, "PTP Active Probe Duration", 0x0000, 2, 2, 1, ISTATE_PARAM_UINT32, S(1071), 10, 1000, istate_check_range, nullptr, nullptr, nullptr, "300"},
    {1072, "PTP Passive Probe Client IP", 0x0000, 2, 2, 1, ISTATE_PARAM_STRING, S(1072), 0, 15, istate_check_ip_addr, nullptr, nullptr, nullptr, "192.168.1.100|192.168.2.100|192.168.1.101|192.168.2.101"},
    {1073, "PTP Passive Probe Client Clock Id", 0x0000, 2, 2, 1, ISTATE_PARAM_STRING, S(1073), 0, 23, istate_check_clock_id, nullptr, nullptr, nullptr, "FF:FF:FF:FF:FF:FF:FF:FF"},
    {1074, "PTP Probe Type", 0x0000, 2, 2, 1, ISTATE_PARAM_UINT8, S(1074), 0, 1, istate_check_range, nullptr, nullptr, nullptr, "0"},
    {1075, "Packet Service", 0x0081, 2, 2, 1, ISTATE_PARAM_UINT8, S(1075), 0, 3, istate_check_range, "istate_act_packet_service", nullptr, nullptr, "0"},
    {1076, "PTP Probe Restart", 0x0004, 2, 2, 1, ISTATE_PARAM_NONE, kNoStore, 0, 0, nullptr, "istate_act_ptp_probe_restart", nullptr, nullptr, nullptr},
    {1077, "PTP Node Client IP", 0x00c0, 2, 2, 1, ISTATE_PARAM_STRING, S(1077), 0, 15, istate_check_ip_addr, "istate_act_ptp_node_client_ip", nullptr, nullptr, "0.0.0.0"},
    {1078, "PTP Node Client VLAN Id", 0x00c0, 2, 2, 1, ISTATE_PARAM_UINT16, S(1078), 0, 4094, istate_check_range, "istate_act_ptp_node_client_vlanid", nullptr, nullptr, "0"},
    {1079, "PTP Node Status", 0x0118, 2, 2, 1, ISTATE_PARAM_STRING, kNoStore, 0, 0, nullptr, nullptr, "istate_read_ptp_node_status", nullptr, nullptr},
    {1080, "PTP Node Clock Description", 0x0118, 2, 2, 1, ISTATE_PARAM_STRING, kNoStore, 0, 0, nullptr, nullptr, "istate_read_ptp_node_clock_desc", nullptr, nullptr},
    {1081, "PTP Node Null Management", 0x0118, 2, 2, 1, ISTATE_PARAM_STRING, kNoStore, 0, 0, nullptr, nullptr, "istate_read_ptp_node_null_mgmt", nullptr, nullptr},
    {1082, "PTP Node Acceptable Master", 0x0108, 2, 2, 1, ISTATE_PARAM_ACC_MASTER, kNoStore, 0, 0, istate_check_ptp_acc_master, "istate_act_ptp_node_acc_master", "istate_read_ptp_node_acc_master", nullptr, nullptr},
    {1083, "IOC Uptime", 0x0018, 2, 2, 1, ISTATE_PARAM_STRING, kNoStore, 0, 0, nullptr, nullptr, "istate_read_uptime", nullptr, nullptr},
    {1084, "IOC Config CRC", 0x0024, 1, 1, 1, ISTATE_PARAM_STRING, kNoStore, 0, 32, nullptr, nullptr, nullptr, nullptr, nullptr},
    {1085, "Istate State Sync", 0x0050, 1, 1, 1, ISTATE_PARAM_UINT8, S(1085), 0, 1, nullptr, nullptr, nullptr, nullptr, "0"},
    {1086, "IO Info", 0x0018, 4, 1, 1, ISTATE_PARAM_STRING, kNoStore, 0, 0, nullptr, nullptr, "istate_read_io_info", nullptr, nullptr},
    {1087, "IOC Compatibility", 0x0028, 2, 1, 1, ISTATE_PARAM_STRING, kNoStore, 0, 43, nullptr, nullptr, "istate_read_ioc_compatibility", nullptr, nullptr},
    {1088, "PTP Dither", 0x0000, 2, 1, 1, ISTATE_PARAM_UINT8, S(1088), 0, 1, istate_check_range, "istate_act_ptp_dither", nullptr, nullptr, "0"},
    {1089, "PTP Active Probe VLAN Id", 0x0000, 2, 2, 1, ISTATE_PARAM_UINT16, S(1089), 0, 4094, istate_check_range, nullptr, nullptr, nullptr, "2"},
    {1090, "Reset IOC Compatibility", 0x0024, 1, 1, 1, ISTATE_PARAM_NONE, kNoStore, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
    {1091, "PTP Node Upgrade", 0x0004, 2, 2, 1, ISTATE_PARAM_NODE_UPGRADE, kNoStore, 0, 0, istate_check_ptp_node_upgrade, "istate_act_ptp_node_upgrade", nullptr, nullptr, nullptr},
    {1092, "PTP Node Reboot", 0x0004, 2, 2, 1, ISTATE_PARAM_NONE, kNoStore, 0, 0, istate_check_ptp_node_reboot, "istate_act_ptp_node_reboot", nullptr, nullptr, nullptr},
    {1093, "PTP Probe Flow Control", 0x00c0, 2, 2, 1, ISTATE_PARAM_UINT8, S(1093), 0, 2, istate_check_range, "istate_act_ptp_probe_flow_ctrl", nullptr, nullptr, "0"},
    {1094, "Current IOC IP Config", 0x0050, 2, 2, 1, ISTATE_PARAM_IP_CONFIG, S(1094), 0, 0, istate_check_ip_config, nullptr, "istate_read_current_ip_config", nullptr, "192.168.1.11,255.255.255.0,0.0.0.0|192.168.2.11,255.255.255.0,0.0.0.0|192.168.1.21,255.255.255.0,0.0.0.0|192.168.2.21,255.255.255.0,0.0.0.0"},
    {1095, "Current VLAN Config", 0x0050, 2, 2, 16, ISTATE_PARAM_VLAN, S(1095), 0, 0, istate_check_vlan_config, nullptr, "istate_read_current_vlan_config", nullptr, "@vlan"},
    {1096, "Shifted PTP DSCP", 0x0018, 2, 2, 1, ISTATE_PARAM_UINT8, kNoStore, 0, 252, nullptr, nullptr, "istate_read_shifted_ptp_dscp", nullptr, nullptr},
    {1097, "PTP Two Step", 0x0000, 2, 2, 1, ISTATE_PARAM_UINT8, S(1097), 0, 1, istate_check_range, "istate_act_ptp_two_step", nullptr, nullptr, "0"},
    {1098, "PTP TTL", 0x0000, 2, 2, 1, ISTATE_PARAM_UINT8, S(1098), 1, 255, istate_check_range, "istate_act_ptp_ttl", nullptr, nullptr, "64"},
    {1099, "PTP Multicast Announce Timeout", 0x0000, 2, 2, 1, ISTATE_PARAM_UINT8, S(1099), 2, 10, istate_check_range, "istate_act_ptp_multicast_announce_timeout", nullptr, nullptr, "3"},
    {1100, "PTP Config Multicast", 0x0018, 2, 2, 1, ISTATE_PARAM_STRING, kNoStore, 0, 0, nullptr, nullptr, "istate_read_ptp_config_multicast", nullptr, nullptr},
    {1101, "PTP Mgmt Addressing Mode", 0x0000, 2, 2, 1, ISTATE_PARAM_UINT8, S(1101), 0, 1, istate_check_range, "istate_act_ptp_mgmt_addr_mode", nullptr, nullptr, "0"},
    {1102, "PTP Active Probe Profile", 0x0000, 2, 2, 1, ISTATE_PARAM_UINT8, S(1102), 0, 6, istate_check_range, "istate_act_ptp_active_probe_profile", nullptr, nullptr, "0"},
    {1103, "PTP Alternate Master", 0x0000, 2, 2, 1, ISTATE_PARAM_UINT8, S(1103), 0, 1, istate_check_range, "istate_act_ptp_alt_master", nullptr, nullptr, "0"},
    {1104, "PTP Single Client", 0x0018, 2, 2, 1, ISTATE_PARAM_STRING, kNoStore, 0, 0, nullptr, nullptr, "istate_read_ptp_single_client", nullptr, nullptr},
    {1105, "IOC Warmup Status", 0x0018, 2, 1, 1, ISTATE_PARAM_STRING, kNoStore, 0, 255, nullptr, nullptr, "istate_read_warmup_status", nullptr, nullptr},
    {1106, "PTP Multicast Client Timeout", 0x0000, 2, 2, 1, ISTATE_PARAM_UINT32, S(1106), 10, 3600, istate_check_range, "istate_act_ptp_multicast_client_timeout", nullptr, nullptr, "300"},
    {1107, "TOD Baud Rate (Obsolete)", 0x0000, 1, 1, 1, ISTATE_PARAM_UINT8, S(1107), 0, 4, istate_check_range, nullptr, nullptr, nullptr, "1"},
    {1108, "TOD State (Obsolete)", 0x0000, 1, 1, 1, ISTATE_PARAM_UINT8, S(1108), 0, 1, istate_check_range, nullptr, nullptr, nullptr, "1"},
    {1109, "TOD Format (Obsolete)", 0x0000, 1, 1, 1, ISTATE_PARAM_UINT8, S(1109), 0, 0, istate_check_range, nullptr, nullptr, nullptr, "0"},
    {1110, "TOD Alarm Mask (Obsolete)", 0x0000, 1, 1, 1, ISTATE_PARAM_UINT32, S(1110), 0, 2147483647, istate_check_range, nullptr, nullptr, nullptr, "2147483647"},
    {1111, "IGMP Rev", 0x0041, 1, 1, 1, ISTATE_PARAM_UINT8, S(1111), 2, 3, istate_check_range, "istate_act_igmp_rev", nullptr, nullptr, "2"},
    {1112, "", 0x8008, 1, 1, 1, ISTATE_PARAM_NONE, kNoStore, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
    {1113, "DTI Root Priority", 0x0000, 2, 1, 1, ISTATE_PARAM_UINT8, S(1113), 1, 127, istate_check_range, "istate_act_dti_root_priority", nullptr, nullptr, "1"},
    {1114, "DTI Output State", 0x0000, 2, 1, 1, ISTATE_PARAM_UINT8, S(1114), 0, 1, istate_check_range, "istate_act_dti_output_state", nullptr, nullptr, "1"},
    {1115, "DTI Output Link Status", 0x0018, 2, 1, 1, ISTATE_PARAM_UINT8, kNoStore, 0, 0, nullptr, nullptr, "istate_read_dti_output_link_status", nullptr, nullptr},
    {1116, "PTP Transport (Obsolete)", 0x0000, 2, 2, 1, ISTATE_PARAM_UINT8, S(1116), 0, 1, istate_check_range, nullptr, nullptr, nullptr, "1"},
    {1117, "IOC Reference Info", 0x0018, 1, 1, 1, ISTATE_PARAM_STRING, kNoStore, 0, 0, nullptr, nullptr, "istate_read_reference_info", nullptr, nullptr},
    {1118, "Active Ref Card", 0x00c0, 1, 1, 1, ISTATE_PARAM_UINT8, S(1118), 0, 3, istate_check_range, "istate_act_active_ref_card", nullptr, nullptr, "0"},
    {1119, "Time Valid", 0x00c0, 1, 1, 1, ISTATE_PARAM_UINT8, S(1119), 0, 1, istate_check_range, "istate_act_time_valid", nullptr, nullptr, "0"},
    {1120, "NTP State", 0x0000, 2, 2, 1, ISTATE_PARAM_UINT8, S(1120), 0, 1, istate_check_range, "istate_act_ntp_state", nullptr, nullptr, "1"},
    {1121, "NTP DSCP", 0x0000, 2, 2, 1, ISTATE_PARAM_UINT8, S(1121), 0, 63, istate_check_range, "istate_act_ntp_dscp", nullptr, nullptr, "0"},
    {1122, "NTP DSCP State", 0x0000, 2, 2, 1, ISTATE_PARAM_UINT8, S(1122), 0, 1, istate_check_range, "istate_act_ntp_dscp_state", nullptr, nullptr, "0"},
    {1123, "NTP TTL", 0x0000, 2, 2, 1, ISTATE_PARAM_UINT8, S(1123), 1, 255, istate_check_range, "istate_act_ntp_ttl", nullptr, nullptr, "64"},
    {1124, "NTP Config", 0x0018, 2, 2, 1, ISTATE_PARAM_STRING, kNoStore, 0, 0, nullptr, nullptr, "istate_read_ntp_config", nullptr, nullptr},
    {1125, "NTP Status", 0x0018, 2, 2, 1, ISTATE_PARAM_STRING, kNoStore, 0, 0, nullptr, nullptr, "istate_read_ntp_status", nullptr, nullptr},
    {1126, "NTP Packet Limit", 0x0050, 1, 1, 1, ISTATE_PARAM_UINT32, S(1126), 1, 120000, nullptr, nullptr, nullptr, nullptr, "120000"},
    {1127, "NTP Probe Server IP", 0x0000, 2, 2, 1, ISTATE_PARAM_STRING, S(1127), 0, 15, istate_check_ip_addr, nullptr, nullptr, nullptr, "192.168.1.11|192.168.2.11|192.168.1.21|192.168.2.21"},
    {1128, "NTP Probe Interval", 0x0000, 2, 2, 1, ISTATE_PARAM_INT8, S(1128), -6, 7, istate_check_range, nullptr, nullptr, nullptr, "4"},
    {1129, "NTP Probe Flow Control", 0x00c0, 2, 2, 1, ISTATE_PARAM_UINT8, S(1129), 0, 1, istate_check_range, "istate_act_ntp_probe_flow_ctrl", nullptr, nullptr, "0"},
    {1130, "NTP Probe VLAN Id", 0x0000, 2, 2, 1, ISTATE_PARAM_UINT16, S(1130), 0, 4094, istate_check_range, nullptr, nullptr, nullptr, "2"},
    {1131, "SSM Option", 0x0000, 1, 1, 1, ISTATE_PARAM_UINT8, S(1131), 1, 2, istate_check_range, "istate_act_ssm_option", nullptr, nullptr, "1"},
    {1132, "PTP Client Disconnect", 0x0004, 2, 2, 1, ISTATE_PARAM_STRING, kNoStore, 0, 0, istate_check_clock_id, "istate_act_ptp_client_disconnect", nullptr, nullptr, nullptr},
    {1133, "IOC Time Questionable", 0x00c0, 1, 1, 1, ISTATE_PARAM_UINT8, S(1133), 0, 1, istate_check_range, nullptr, nullptr, nullptr, "0"},
    {1134, "NTP Probe Data Format", 0x0000, 2, 2, 1, ISTATE_PARAM_UINT8, S(1134), 0, 1, istate_check_range, nullptr, nullptr, nullptr, "0"},
    {1135, "Non-fixed VLAN Config", 0x0000, 2, 2, 484, ISTATE_PARAM_DYNAMIC_VLAN, S(1135), 0, 0, istate_check_nonfixed_vlan_config, nullptr, nullptr, nullptr, "@free"},
    {1136, "Non-fixed VLAN Modify", 0x0000, 2, 2, 484, ISTATE_PARAM_DYNAMIC_VLAN_MOD, S(1135), 0, 0, istate_check_nonfixed_vlan_mod, nullptr, nullptr, nullptr, nullptr},
    {1137, "Non-fixed VLAN Delete", 0x0000, 2, 2, 484, ISTATE_PARAM_DYNAMIC_VLAN_DEL, S(1135), 0, 0, istate_check_nonfixed_vlan_del, "istate_act_nonfixed_vlan_del", nullptr, nullptr, nullptr},
    {1138, "Non-fixed VLAN State", 0x0000, 2, 2, 484, ISTATE_PARAM_DYNAMIC_VLAN_STATE, S(1135), 0, 1, istate_check_range, "istate_act_nonfixed_vlan_state", nullptr, nullptr, nullptr},
    {1139, "Read All VLAN Config", 0x0050, 2, 2, 1, ISTATE_PARAM_STRING, kNoStore, 0, 0, nullptr, nullptr, "istate_read_all_vlan_config", nullptr, nullptr},
    {1140, "NTP VLAN Id", 0x0000, 2, 2, 1, ISTATE_PARAM_UINT16, S(1140), 0, 4094, istate_check_range, "istate_act_ntp_vlanid", nullptr, nullptr, "2"},
    {1141, "Current Non-fixed VLAN Config", 0x0040, 2, 2, 484, ISTATE_PARAM_DYNAMIC_VLAN, S(1141), 0, 0, istate_check_nonfixed_vlan_config, nullptr, "istate_read_current_nonfixed_vlan_config", nullptr, "@free"},
    {1142, "Number of Non-fixed VLAN", 0x0018, 2, 2, 1, ISTATE_PARAM_UINT16, kNoStore, 0, 0, nullptr, nullptr, "istate_read_nonfixed_vlan_count", nullptr, nullptr},
    {1143, "IOC Ethernet Stats", 0x0018, 2, 2, 1, ISTATE_PARAM_STRING, kNoStore, 0, 0, nullptr, nullptr, "istate_read_ethernet_stats", nullptr, nullptr},
    {1144, "Non-fixed VLAN Add Route", 0x0000, 2, 2, 484, ISTATE_PARAM_DYNAMIC_VLAN_ADD_ROUTE, S(1135), 0, 0, istate_check_nonfixed_vlan_add_route, "istate_act_nonfixed_vlan_add_route", nullptr, nullptr, nullptr},
    {1145, "Non-fixed VLAN Delete Route", 0x0000, 2, 2, 484, ISTATE_PARAM_DYNAMIC_VLAN_DEL_ROUTE, S(1135), 0, 0, istate_check_nonfixed_vlan_del_route, "istate_act_nonfixed_vlan_del_route", nullptr, nullptr, nullptr},
    {1146, "", 0x8008, 1, 1, 1, ISTATE_PARAM_NONE, kNoStore, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
    {1147, "IOC IP Status And Info", 0x0018, 2, 1, 1, ISTATE_PARAM_STRING, kNoStore, 0, 0, nullptr, nullptr, "istate_read_ip_status_info", nullptr, nullptr},
    {1148, "PTP Config ITU G8275-1", 0x0018, 2, 2, 1, ISTATE_PARAM_STRING, kNoStore, 0, 0, nullptr, nullptr, "istate_read_ptp_config_g82751", nullptr, nullptr},
    {1149, "PTP G8275-1 Multicast Address", 0x0000, 2, 2, 1, ISTATE_PARAM_UINT8, S(1149), 1, 2, istate_check_range, "istate_act_ptp_g82751_multicast_address", nullptr, nullptr, "1"},
    {1150, "PTP G8275-1 Local Priority", 0x0000, 2, 2, 1, ISTATE_PARAM_UINT32, S(1150), 1, 255, istate_check_range, "istate_act_ptp_g82751_local_priority", nullptr, nullptr, "128"},
    {1151, "Packet Service Extended Mode", 0x0000, 1, 1, 1, ISTATE_PARAM_UINT8, S(1151), 0, 1, istate_check_range, "istate_act_extended_mode", nullptr, nullptr, "0"},
    {1152, "NTP Probe Server IPV6", 0x0000, 2, 2, 1, ISTATE_PARAM_STRING, S(1152), 32, 32, istate_check_ipv6_addr, nullptr, nullptr, nullptr, "FE800000000000000000000000000111|FE800000000000000000000000000211|FE800000000000000000000000000121|FE800000000000000000000000000221"},
    {1153, "PTP Active Probe GM IPV6", 0x0000, 2, 2, 1, ISTATE_PARAM_STRING, S(1153), 32, 32, istate_check_ipv6_addr, nullptr, nullptr, nullptr, "FE800000000000000000000000000111|FE800000000000000000000000000211|FE800000000000000000000000000121|FE800000000000000000000000000221"},
    {1154, "PTP Service Load Threshold (%)", 0x0000, 2, 2, 1, ISTATE_PARAM_UINT8, S(1154), 10, 100, istate_check_range, "istate_act_ptp_load_threshold", nullptr, nullptr, "90"},
    {1155, "NTP Service Load Threshold (%)", 0x0000, 2, 2, 1, ISTATE_PARAM_UINT8, S(1155), 10, 100, istate_check_range, "istate_act_ntp_load_threshold", nullptr, nullptr, "90"},
    {1156, "PTP Active Probe Monitor State", 0x0000, 2, 2, 1, ISTATE_PARAM_UINT8, S(1156), 0, 1, istate_check_range, "istate_act_ptp_probe_monitor_state", nullptr, nullptr, "0"},
    {1157, "PTP Active Probe Monitor Threshold", 0x0000, 2, 2, 1, ISTATE_PARAM_INT32, S(1157), 1, 1000000, istate_check_range, "istate_act_ptp_probe_monitor_threshold", nullptr, nullptr, "50"},
    {1158, "PTP Padded Frame", 0x0000, 2, 2, 1, ISTATE_PARAM_UINT8, S(1158), 0, 1, istate_check_range, "istate_act_ptp_padded_frame", "istate_read_ptp_padded_frame", nullptr, "0"},
    {1159, "PTP Reflector Client Timeout", 0x0000, 2, 2, 1, ISTATE_PARAM_UINT32, S(1159), 60, 1000, istate_check_range, "istate_act_ptp_reflector_client_timeout", "istate_read_ptp_reflector_client_timeout", nullptr, "100"},
    {1160, "PTP Reflector VlanId", 0x0000, 2, 2, 1, ISTATE_PARAM_UINT16, S(1160), 0, 4094, istate_check_range, "istate_act_ptp_reflector_vlanid", "istate_read_ptp_reflector_vlanid", nullptr, "0"},
    {1161, "PTP Reflector Announce Interval", 0x0000, 2, 2, 1, ISTATE_PARAM_INT8, S(1161), -3, 0, istate_check_range, "istate_act_ptp_reflector_announce_int", "istate_read_ptp_reflector_announce_int", nullptr, "-2"},
    {1162, "PTP Reflector Sync Delay Interval", 0x0000, 2, 2, 1, ISTATE_PARAM_INT8, S(1162), -7, -4, istate_check_range, "istate_act_ptp_reflector_sync_delay_int", "istate_read_ptp_reflector_sync_delay_int", nullptr, "-6"},
    {1163, "PTP Unicast Lease Extension", 0x0000, 2, 2, 1, ISTATE_PARAM_UINT32, S(1163), 0, 1000, istate_check_range, "istate_act_ptp_unicast_lease_extension", "istate_read_ptp_unicast_lease_extension", nullptr, "0"},
    {1164, "ioc block1, reserved 17", 0x8008, 1, 1, 1, ISTATE_PARAM_NONE, kNoStore, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
    {1165, "ioc block1, reserved 18", 0x8008, 1, 1, 1, ISTATE_PARAM_NONE, kNoStore, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
    {1166, "ioc block1, reserved 19", 0x8008, 1, 1, 1, ISTATE_PARAM_NONE, kNoStore, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
    {1167, "PTP Interface Rate TLV", 0x0000, 2, 2, 1, ISTATE_PARAM_UINT8, S(1167), 0, 1, istate_check_range, "istate_act_ptp_iface_rate_tlv", nullptr, nullptr, "0"},
    {1168, "Ioc SyncE ESMC State", 0x0000, 2, 2, 1, ISTATE_PARAM_UINT8, S(1168), 0, 1, istate_check_range, "istate_act_synce_esmc_state", nullptr, nullptr, "1"},
    {1169, "ioc SyncE QL State", 0x0000, 2, 2, 1, ISTATE_PARAM_UINT8, S(1169), 0, 1, istate_check_range, "istate_act_synce_ql_state", nullptr, nullptr, "1"},
    {1170, "ioc SyncE Output QL Mode", 0x0000, 2, 2, 1, ISTATE_PARAM_UINT8, S(1170), 0, 1, istate_check_range, "istate_act_synce_out_ql_mode", nullptr, nullptr, "1"},
    {1171, "ioc SyncE Status", 0x0018, 2, 2, 1, ISTATE_PARAM_STRING, kNoStore, 0, 0, nullptr, nullptr, "istate_read_synce_status", nullptr, nullptr},
    {1172, "Sfp Type", 0x0018, 2, 2, 1, ISTATE_PARAM_UINT8, kNoStore, 0, 255, nullptr, nullptr, "istate_read_sfp_type", nullptr, nullptr},
    {1173, "ioc block2, reserved 6", 0x8008, 1, 1, 1, ISTATE_PARAM_NONE, kNoStore, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
    {1174, "ioc block2, reserved 7", 0x8008, 1, 1, 1, ISTATE_PARAM_NONE, kNoStore, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
    {1175, "ioc block2, reserved 8", 0x8008, 1, 1, 1, ISTATE_PARAM_NONE, kNoStore, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
    {1176, "ioc block2, reserved 9", 0x8008, 1, 1, 1, ISTATE_PARAM_NONE, kNoStore, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
    {1177, "IOC IP Version", 0x0080, 2, 2, 1, ISTATE_PARAM_UINT8, S(1177), 0, 1, istate_check_range, "istate_act_ip_version", nullptr, nullptr, "0"},
    {1178, "IPv6 Config", 0x0000, 2, 2, 1, ISTATE_PARAM_IP_CONFIG_V6, S(1178), 0, 0, istate_check_ip_config_v6, nullptr, nullptr, nullptr, "FE800000000000000000000000000111,64,00000000000000000000000000000000|FE800000000000000000000000000211,64,00000000000000000000000000000000|FE800000000000000000000000000121,64,00000000000000000000000000000000|FE800000000000000000000000000221,64,00000000000000000000000000000000"},
    {1179, "IPv6 VLAN Config", 0x0000, 2, 2, 16, ISTATE_PARAM_VLAN_V6, S(1179), 0, 0, istate_check_vlan_config_v6, nullptr, nullptr, nullptr, "@vlan"},
    {1180, "IPv6 VLAN Modify", 0x0000, 2, 2, 16, ISTATE_PARAM_VLAN_MOD_V6, S(1179), 0, 0, istate_check_vlan_mod_v6, nullptr, nullptr, nullptr, nullptr},
    {1181, "IPv6 VLAN Delete", 0x0000, 2, 2, 16, ISTATE_PARAM_VLAN_DEL_V6, S(1179), 0, 0, istate_check_vlan_del_v6, "istate_act_ipv6_vlan_del", nullptr, nullptr, nullptr},
    {1182, "IPv6 VLAN State", 0x0000, 2, 2, 16, ISTATE_PARAM_UINT8, S(1182), 0, 1, istate_check_range, "istate_act_ipv6_vlan_state", nullptr, nullptr, "0"},
    {1183, "Current IPv6 VLAN Config", 0x0050, 2, 2, 16, ISTATE_PARAM_VLAN_V6, S(1183), 0, 0, istate_check_vlan_config_v6, nullptr, "istate_read_current_ipv6_vlan_config", nullptr, "@vlan"},
    {1184, "ioc block3, reserved 3", 0x8008, 1, 1, 1, ISTATE_PARAM_NONE, kNoStore, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
    {1185, "ioc block3, reserved 4", 0x8008, 1, 1, 1, ISTATE_PARAM_NONE, kNoStore, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
    {1186, "ioc block3, reserved 5", 0x8008, 1, 1, 1, ISTATE_PARAM_NONE, kNoStore, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
    {1187, "ioc block3, reserved 6", 0x8008, 1, 1, 1, ISTATE_PARAM_NONE, kNoStore, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
    {1188, "Non-fixed IPv6 Vlan config", 0x0000, 2, 2, 484, ISTATE_PARAM_DYNAMIC_VLAN_V6, S(1188), 0, 0, istate_check_nonfixed_vlan_config_v6, nullptr, nullptr, nullptr, "@free64"},
    {1189, "Non-fixed IPv6 Vlan Modify", 0x0000, 2, 2, 484, ISTATE_PARAM_DYNAMIC_VLAN_MOD_V6, S(1188), 0, 0, istate_check_nonfixed_vlan_mod_v6, nullptr, nullptr, nullptr, nullptr},
    {1190, "Non-fixed IPv6 Vlan Delete", 0x0000, 2, 2, 484, ISTATE_PARAM_DYNAMIC_VLAN_DEL_V6, S(1188), 0, 0, istate_check_nonfixed_vlan_del_v6, "istate_act_nonfixed_ipv6_vlan_del", nullptr, nullptr, nullptr},
    {1191, "Non-fixed IPv6 VLAN State", 0x0000, 2, 2, 484, ISTATE_PARAM_DYNAMIC_VLAN_STATE_V6, S(1188), 0, 1, istate_check_range, "istate_act_nonfixed_ipv6_vlan_state", nullptr, nullptr, nullptr},
    {1192, "Read All IPv6 VLAN Config", 0x0050, 2, 2, 1, ISTATE_PARAM_STRING, kNoStore, 0, 0, nullptr, nullptr, "istate_read_all_ipv6_vlan_config", nullptr, nullptr},
    {1193, "Current Non-fixed IPv6 VLAN Config", 0x0050, 2, 2, 484, ISTATE_PARAM_DYNAMIC_VLAN_V6, S(1193), 0, 0, istate_check_nonfixed_vlan_config_v6, nullptr, "istate_read_current_nonfixed_ipv6_vlan_config", nullptr, "@free64"},
    {1194, "Number of Non-fixed IPv6 VLAN", 0x0018, 2, 2, 1, ISTATE_PARAM_UINT16, kNoStore, 0, 0, nullptr, nullptr, "istate_read_nonfixed_ipv6_vlan_count", nullptr, nullptr},
    {1195, "Non-fixed IPv6 VLAN Add Route", 0x0000, 2, 2, 484, ISTATE_PARAM_DYNAMIC_VLAN_ADD_ROUTE_V6, S(1188), 0, 0, istate_check_nonfixed_vlan_add_route_v6, "istate_act_nonfixed_ipv6_vlan_add_route", nullptr, nullptr, nullptr},
    {1196, "Non-fixed IPv6 VLAN Delete Route", 0x0000, 2, 2, 484, ISTATE_PARAM_DYNAMIC_VLAN_DEL_ROUTE_V6, S(1188), 0, 0, istate_check_nonfixed_vlan_del_route_v6, "istate_act_nonfixed_ipv6_vlan_del_route", nullptr, nullptr, nullptr},
    {1197, "ioc PTP Override Current Config", 0x0018, 1, 2, 6, ISTATE_PARAM_STRING, kNoStore, 0, 0, nullptr, nullptr, "istate_read_ptp_ovrd_current_config", nullptr, nullptr},
    {1198, "ioc PTP Override Config Items", 0x0018, 1, 2, 6, ISTATE_PARAM_STRING, kNoStore, 0, 0, nullptr, nullptr, "istate_read_ptp_ovrd_config_items", nullptr, nullptr},
    {1199, "ioc PTP Override State", 0x0000, 1, 2, 6, ISTATE_PARAM_UINT8, S(1199), 0, 1, istate_check_range, "istate_act_ptp_ovrd_state", nullptr, nullptr, "0"},
    {1200, "ioc PTP Override Clock Class", 0x0000, 1, 2, 6, ISTATE_PARAM_UINT8, S(1200), 0, 248, istate_check_range, "istate_act_ptp_ovrd_clockclass", nullptr, nullptr, "248|248|7|6|7|52"},
    {1201, "ioc PTP Override Clock Accuracy", 0x0000, 1, 2, 6, ISTATE_PARAM_UINT8, S(1201), 0, 254, istate_check_range, "istate_act_ptp_ovrd_clockaccuracy", nullptr, nullptr, "254|254|35|33|35|254"},
    {1202, "ioc PTP Override Log Variance", 0x0000, 1, 2, 6, ISTATE_PARAM_UINT16, S(1202), 0, 65535, istate_check_range, "istate_act_ptp_ovrd_logvariance", nullptr, nullptr, "25600"},
    {1203, "ioc PTP Override Timesource", 0x0000, 1, 2, 6, ISTATE_PARAM_UINT8, S(1203), 0, 254, istate_check_range, "istate_act_ptp_ovrd_timesource", nullptr, nullptr, "160|160|32|32|32|32"},
    {1204, "ioc PTP Override Freq Traceable", 0x0000, 1, 2, 6, ISTATE_PARAM_UINT8, S(1204), 0, 1, istate_check_range, "istate_act_ptp_ovrd_freqtraceable", nullptr, nullptr, "0|0|1|1|1|0"},
    {1205, "ioc PTP Override Time Traceable", 0x0000, 1, 2, 6, ISTATE_PARAM_UINT8, S(1205), 0, 1, istate_check_range, "istate_act_ptp_ovrd_timetraceable", nullptr, nullptr, "0|0|1|1|1|0"},
    {1206, "ioc PTP Override Timescale", 0x0000, 1, 2, 6, ISTATE_PARAM_UINT8, S(1206), 0, 1, istate_check_range, "istate_act_ptp_ovrd_timescale", nullptr, nullptr, "0|0|1|1|1|1"},
    {1207, "ioc PTP Override UTC Offset Valid", 0x0000, 1, 2, 6, ISTATE_PARAM_UINT8, S(1207), 0, 1, istate_check_range, "istate_act_ptp_ovrd_utcoffsetvalid", nullptr, nullptr, "0|0|1|1|1|1"},
};

// A row's position must be its id minus 2000, because find_param indexes and does not search.
// Eighteen of these rows name "istate_act_rte_common"; that one function can tell them apart since
// run_param_action passes the id as the third index. Row 2024 borrows the store of card row 1053.
constexpr ParamDescriptor engine_rows[] = {
    {2000, "Bridge Time", 0x0000, 1, 1, 1, ISTATE_PARAM_UINT32, S(2000), 100, 200000, istate_check_range, "istate_act_rte_common", nullptr, nullptr, "7200"},
    {2001, "Ref Override (Obsolete)", 0x0000, 1, 1, 1, ISTATE_PARAM_UINT32, S(2001), 0, 1, istate_check_range, "istate_act_rte_common", nullptr, nullptr, "0"},
    {2002, "Current Ref", 0x0050, 1, 1, 1, ISTATE_PARAM_UINT8, S(2002), 0, 0, nullptr, nullptr, nullptr, nullptr, "255"},
    {2003, "Ref Criteria", 0x0000, 1, 1, 1, ISTATE_PARAM_UINT32, S(2003), 1, 2, istate_check_range, "istate_act_ref_criteria", nullptr, nullptr, "1"},
    {2004, "IO Config", 0x0000, 2, 1, 1, ISTATE_PARAM_UINT32, S(2004), 0, 1, istate_check_range, "istate_act_io_config", nullptr, nullptr, "0"},
    {2005, "Input Priority", 0x0000, 5, 1, 1, ISTATE_PARAM_UINT32, S(2005), 1, 16, istate_check_range, "istate_act_input_priority", nullptr, nullptr, "1|16|16|7|8"},
    {2006, "Input State", 0x0000, 5, 1, 1, ISTATE_PARAM_UINT32, S(2006), 0, 1, istate_check_range, "istate_act_input_state", nullptr, nullptr, "1|0|0|1|1"},
    {2007, "Input Frame Type", 0x0000, 2, 1, 1, ISTATE_PARAM_UINT32, S(2007), 0, 5, istate_check_range, "istate_act_rte_common", nullptr, nullptr, "1"},
    {2008, "Input CRC", 0x0000, 2, 1, 1, ISTATE_PARAM_UINT32, S(2008), 0, 1, istate_check_range, "istate_act_rte_common", nullptr, nullptr, "0"},
    {2009, "Input SSM", 0x0000, 2, 1, 1, ISTATE_PARAM_UINT32, S(2009), 0, 1, istate_check_range, "istate_act_rte_common", nullptr, nullptr, "0"},
    {2010, "Input SSM BIT", 0x0000, 2, 1, 1, ISTATE_PARAM_UINT32, S(2010), 4, 8, istate_check_range, "istate_act_rte_common", nullptr, nullptr, "8"},
    {2011, "Input PQL Value", 0x0000, 5, 1, 1, ISTATE_PARAM_UINT32, S(2011), 1, 9, istate_check_range, "istate_act_rte_common", nullptr, nullptr, "1|3|3|3|3"},
    {2012, "Current Input PQL Value", 0x0018, 2, 1, 1, ISTATE_PARAM_UINT8, kNoStore, 1, 9, nullptr, nullptr, "istate_read_curr_inp_pql_value", nullptr, nullptr},
    {2013, "Output State", 0x0000, 4, 1, 1, ISTATE_PARAM_UINT32, S(2013), 0, 1, istate_check_range, "istate_act_output_state", nullptr, nullptr, "1"},
    {2014, "Output Frame Type", 0x0000, 4, 1, 1, ISTATE_PARAM_UINT32, S(2014), 0, 5, istate_check_range, "istate_act_rte_common", nullptr, nullptr, "1"},
    {2015, "Output CRC", 0x0000, 4, 1, 1, ISTATE_PARAM_UINT32, S(2015), 0, 1, istate_check_range, "istate_act_rte_common", nullptr, nullptr, "0"},
    {2016, "Output SSM", 0x0000, 4, 1, 1, ISTATE_PARAM_UINT32, S(2016), 0, 1, istate_check_range, "istate_act_rte_common", nullptr, nullptr, "0"},
    {2017, "Output SSM BIT", 0x0000, 4, 1, 1, ISTATE_PARAM_UINT32, S(2017), 4, 8, istate_check_range, "istate_act_rte_common", nullptr, nullptr, "8"},
    {2018, "Output Generation (Obsolete)", 0x0000, 4, 1, 1, ISTATE_PARAM_UINT32, S(2018), 0, 3, istate_check_range, "istate_act_rte_common", nullptr, nullptr, "3"},
    {2019, "Output 10M State", 0x0000, 1, 1, 1, ISTATE_PARAM_UINT32, S(2019), 0, 1, istate_check_range, "istate_act_rte_common", nullptr, nullptr, "1"},
    {2020, "Output 10M Generation (Obsolete)", 0x0000, 1, 1, 1, ISTATE_PARAM_UINT32, S(2020), 0, 3, istate_check_range, "istate_act_rte_common", nullptr, nullptr, "3"},
    {2021, "Output PPS State", 0x0000, 1, 1, 1, ISTATE_PARAM_UINT32, S(2021), 0, 1, istate_check_range, "istate_act_rte_common", nullptr, nullptr, "1"},
    {2022, "Output PPS Generation (Obsolete)", 0x0000, 1, 1, 1, ISTATE_PARAM_UINT32, S(2022), 0, 3, istate_check_range, "istate_act_rte_common", nullptr, nullptr, "3"},
    {2023, "Output Test", 0x0008, 4, 1, 1, ISTATE_PARAM_UINT32, kNoStore, 0, 1, istate_check_range, "istate_act_rte_common", "istate_read_out_test", nullptr, nullptr},
    {2024, "RTE TOD Source", 0x0000, 1, 1, 1, ISTATE_PARAM_UINT8, S(1053), 0, 1, istate_check_range, "istate_act_rte_tod_source", nullptr, nullptr, nullptr},
    {2025, "RTE Loop State", 0x0050, 1, 1, 1, ISTATE_PARAM_UINT8, S(2025), 0, 0, nullptr, nullptr, nullptr, nullptr, "1"},
    {2026, "GPS RGP Data", 0x0024, 1, 1, 1, ISTATE_PARAM_NONE, kNoStore, 0, 0, nullptr, "istate_act_gps_rgp_data", nullptr, nullptr, nullptr},
    {2027, "Jam RTE", 0x0004, 1, 1, 1, ISTATE_PARAM_NONE, kNoStore, 0, 0, nullptr, "istate_act_jam_rte", nullptr, nullptr, nullptr},
    {2028, "RTE ADC Value", 0x0018, 7, 1, 1, ISTATE_PARAM_NONE, kNoStore, 0, 0, nullptr, nullptr, "istate_read_rte_adc", nullptr, nullptr},
    {2029, "RTE Max Holdover Time", 0x0018, 1, 1, 1, ISTATE_PARAM_NONE, kNoStore, 0, 0, nullptr, nullptr, "istate_read_max_holdover_time", nullptr, nullptr},
    {2030, "RTE Refresh Event", 0x0004, 1, 1, 1, ISTATE_PARAM_NONE, kNoStore, 0, 0, nullptr, "istate_act_rte_refresh_events", nullptr, nullptr, nullptr},
    {2031, "RTE OSC Ready", 0x0050, 1, 1, 1, ISTATE_PARAM_UINT8, S(2031), 0, 0, nullptr, nullptr, nullptr, nullptr, "0"},
    {2032, "RTE Phase Error", 0x0018, 1, 1, 1, ISTATE_PARAM_INT32, kNoStore, 0, 0, nullptr, nullptr, "istate_read_rte_phase_error", nullptr, nullptr},
    {2033, "Output PQL Value", 0x0050, 1, 1, 1, ISTATE_PARAM_UINT8, S(2033), 1, 9, nullptr, nullptr, nullptr, nullptr, "9"},
    {2034, "RTE Card Status", 0x0018, 1, 1, 1, ISTATE_PARAM_UINT8, kNoStore, 1, 9, nullptr, nullptr, "istate_read_rte_card_status", nullptr, nullptr},
    {2035, "RTE Active Input", 0x0018, 1, 1, 1, ISTATE_PARAM_UINT8, kNoStore, 0, 4, nullptr, nullptr, "istate_read_rte_active_input", nullptr, nullptr},
    {2036, "Output Control", 0x0000, 6, 4, 1, ISTATE_PARAM_UINT32, S(2036), 0, 2, istate_check_range, "istate_act_rte_common", nullptr, nullptr, "0|0|1|1"},
    {2037, "Oscillator Type", 0x0018, 1, 1, 1, ISTATE_PARAM_UINT8, kNoStore, 0, 255, nullptr, nullptr, "istate_read_oscillator_type", nullptr, nullptr},
    {2038, "Time In Holdover State", 0x0050, 1, 1, 1, ISTATE_PARAM_UINT32, kNoStore, 0, 0, nullptr, nullptr, "istate_read_holdover_time", nullptr, nullptr},
};
// clang-format on
#undef S

// Ids 1000 to 1207 make 208 rows. row_slot in callbacks.cpp uses the same 208 as the first engine
// slot, so a new card row has to change that number too. The count does not prove the order: two
// swapped rows would still pass and then be found under each other's id.
static_assert(sizeof(card_rows) / sizeof(card_rows[0]) == 208);
// Ids 2000 to 2038 make 39 rows, which is also the length of rte_param_map below. A row added here
// needs an entry there.
static_assert(sizeof(engine_rows) / sizeof(engine_rows[0]) == 39);

}  // namespace

// Indexed by id minus 2000, one entry for each engine row in table order: 2005 is at position 5
// and maps to 49, 2036 is at position 36 and maps to 48. The mapped numbers do not rise with the
// ids, so a new entry cannot be derived from its neighbours. Inserting one in the middle would
// shift all later ids.
const std::uint16_t rte_param_map[39] = {
    10, 11, 0,  13, 15, 49, 50, 17, 18, 19, 20, 51, 22,  // 2000-2012
    23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 40, 9,  0,   // 2013-2025
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  48, 0,  0,   // 2026-2038
};

// Finds a row in constant time by using the id as a position. This works because the tables have
// no gaps: reserved ids such as 1164 keep a placeholder row. The pointer refers to static data,
// stays valid for the whole run and is the same at each call, which row_slot relies on when it
// compares addresses.
const ParamDescriptor* find_param(std::uint16_t id) {
  // The lower bound is tested first, so the subtraction below cannot go negative. With 208 rows
  // the last id accepted is 1207, at position 207; 1208 falls through.
  if (id >= 1000 && id < 1000 + std::size(card_rows)) {
    return &card_rows[id - 1000];
  }
  // The same test for the second table: 2038 is its last id, at position 38, and 2039 is not
  // found.
  if (id >= 2000 && id < 2000 + std::size(engine_rows)) {
    return &engine_rows[id - 2000];
  }
  // Ids below 1000, from 1208 to 1999 and above 2038 end here, so a caller with an id from outside
  // has to test for null before using the row.
  return nullptr;
}

// The span refers to the static table and copies nothing, so addresses taken from it equal those
// that find_param returns. bind depends on this: it walks the span and asks row_slot for the place
// of each row.
std::span<const ParamDescriptor> param_table_card() { return card_rows; }
// Kept separate from the card table because the ids do not continue from 1207 to 2000. A walk over
// all parameters has to visit both spans, as bind does.
std::span<const ParamDescriptor> param_table_engine() { return engine_rows; }

}  // namespace paramdb
