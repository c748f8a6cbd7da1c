/*
 * Checks binding by name and running by row against rows of the parameter tables. record_action
 * leaves its arguments in the global last, and answer_getter writes a text chosen by the first
 * index, so a test can see which function ran and with what. Each test starts with last cleared
 * and a new Database, in which nothing is bound yet.
 */
#include "paramdb/callbacks.h"

#include <gtest/gtest.h>

#include <cstring>

#include "paramdb/database.h"

namespace paramdb {
namespace {

struct Call {
  std::uint16_t ind1, ind2, ind3;
  const void* value;
  int calls;
};
Call last{};

int record_action(std::uint16_t i1, std::uint16_t i2, std::uint16_t i3, const void* v) {
  // The old count is read before the assignment replaces last, so calls goes up while the
  // arguments are overwritten.
  last = {i1, i2, i3, v, last.calls + 1};
  // A distinctive result, which shows that the action's own answer reaches the caller unchanged.
  return -3;
}

int answer_getter(std::uint16_t i1, std::uint16_t, std::uint16_t, char* out) {
  std::strcpy(out, i1 == 0 ? "first" : "second");
  return 0;
}

class CallbacksTest : public ::testing::Test {
 protected:
  void SetUp() override { last = {}; }
  Database db_;
  // Dereferences without a check, so the id must be in one of the tables.
  static const ParamDescriptor& row(std::uint16_t id) { return *find_param(id); }
};

TEST_F(CallbacksTest, NamedCallbacksAnswerNotSupportedUntilBound) {
  char out[kParamGetterOutSize] = {};
  EXPECT_EQ(run_param_action(db_, row(1026), 0, 0, 0, nullptr), kParamNotSupported);
  EXPECT_EQ(run_param_getter(db_, row(1086), 0, 0, 0, out), kParamNotSupported);
  // The stub is a non-empty function: a row with an unbound name stays distinguishable from a row
  // without one.
  EXPECT_NE(param_action(db_, row(1026)), nullptr);
  // Rows that name no callback: nothing to apply, and a GET through a getter fails.
  EXPECT_EQ(param_action(db_, row(1068)), nullptr);
  EXPECT_EQ(param_getter(db_, row(1068)), nullptr);
  EXPECT_EQ(run_param_action(db_, row(1068), 0, 0, 0, nullptr), 0);
  EXPECT_EQ(run_param_getter(db_, row(1164), 0, 0, 0, out), -1);
}

TEST_F(CallbacksTest, BindingReachesEveryRowThatNamesTheCallback) {
  int rows_named = 0;
  for (const ParamDescriptor& r : param_table_engine()) {
    // The null test comes first because strcmp must not be given a null pointer.
    rows_named += r.act != nullptr && std::strcmp(r.act, "istate_act_rte_common") == 0;
  }
  ASSERT_GT(rows_named, 1);
  EXPECT_EQ(register_param_action(db_, "istate_act_rte_common", record_action), rows_named);
  EXPECT_EQ(register_param_action(db_, "istate_act_no_such_action", record_action), 0);
  EXPECT_EQ(register_param_getter(db_, "istate_act_rte_common", answer_getter), 0);  // names are per kind

  int value = 5;
  // The engine rows take the parameter id in place of the third index.
  EXPECT_EQ(run_param_action(db_, row(2036), 4, 3, 0, &value), -3);
  EXPECT_EQ(last.ind1, 4);
  EXPECT_EQ(last.ind2, 3);
  EXPECT_EQ(last.ind3, 2036);
  EXPECT_EQ(last.value, &value);
  EXPECT_EQ(run_param_action(db_, row(2000), 0, 0, 0, &value), -3);
  EXPECT_EQ(last.ind3, 2000);
  EXPECT_EQ(last.calls, 2);
  EXPECT_EQ(run_param_action(db_, row(2005), 0, 0, 0, &value), kParamNotSupported);  // names another action

  ASSERT_EQ(register_param_action(db_, "istate_act_ptp_priority1", record_action), 1);
  EXPECT_EQ(run_param_action(db_, row(1026), 1, 1, 0, &value), -3);
  // A card row keeps the caller's third index, unlike the engine rows above.
  EXPECT_EQ(last.ind3, 0);
  EXPECT_EQ(last.ind2, 1);

  ASSERT_EQ(register_param_getter(db_, "istate_read_io_info", answer_getter), 1);
  char out[kParamGetterOutSize] = {};
  EXPECT_EQ(run_param_getter(db_, row(1086), 3, 0, 0, out), 0);
  EXPECT_STREQ(out, "second");

  // Binding an empty function removes the binding in every row of that name, and the stub answers
  // again.
  register_param_action(db_, "istate_act_rte_common", nullptr);
  EXPECT_EQ(run_param_action(db_, row(2036), 0, 0, 0, &value), kParamNotSupported);
}

TEST_F(CallbacksTest, EachDatabaseRunsWhatWasBoundInIt) {
  Database other;
  ASSERT_EQ(register_param_action(db_, "istate_act_ptp_priority1", record_action), 1);
  EXPECT_EQ(run_param_action(other, row(1026), 0, 0, 0, nullptr), kParamNotSupported);
  EXPECT_EQ(last.calls, 0);
  // A function bound with its own context.
  int seen = 0;
  // The function holds a reference to seen, so it may run only while this test's scope lasts.
  ASSERT_EQ(register_param_action(other, "istate_act_ptp_priority1",
                                  [&seen](std::uint16_t, std::uint16_t, std::uint16_t, const void*) {
                                    ++seen;
                                    return 0;
                                  }),
            1);
  EXPECT_EQ(run_param_action(other, row(1026), 0, 0, 0, nullptr), 0);
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(run_param_action(db_, row(1026), 0, 0, 0, nullptr), -3);
  EXPECT_EQ(last.calls, 1);
}

TEST_F(CallbacksTest, DescriptorsOutsideTheTablesAreNeverBound) {
  ASSERT_EQ(register_param_action(db_, "istate_act_ptp_priority1", record_action), 1);
  // Same id and same names but another address, so row_slot finds no slot and the stub answers.
  ParamDescriptor copy = row(1026);
  EXPECT_EQ(run_param_action(db_, copy, 0, 0, 0, nullptr), kParamNotSupported);
  EXPECT_EQ(last.calls, 0);
}

}  // namespace
}  // namespace paramdb
