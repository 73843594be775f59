#include "hostd/host_store.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <thread>

#include "testing/temp_dir.h"
#include "testing/test_store.h"
#include "testing/wait.h"

namespace zvt::hostd {
namespace {

using testing::Backend;
using testing::TestStore;

FunctionRow Function(const std::string& id, const std::string& parent = "*NONE",
                     const std::string& type = "3") {
  FunctionRow f;
  f.id = id;
  f.type = type;
  f.root = parent == "*NONE" ? id : parent;
  f.parent = parent;
  f.name = "name of " + id;
  return f;
}

// Every test here runs on both backends.
class HostStoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    test_store_ = std::make_unique<TestStore>(GetParam());
    if (!test_store_->unavailable().empty()) {
      if (TestStore::Required()) FAIL() << test_store_->unavailable();
      GTEST_SKIP() << test_store_->unavailable();
    }
    std::string error;
    store_ = test_store_->Open(&error);
    ASSERT_TRUE(store_) << error;
  }
  Timestamps Stamps(const std::string& profile) {
    Timestamps t;
    bool known = false;
    std::string error;
    EXPECT_TRUE(store_->GetTimestamps(profile, &t, &known, &error)) << error;
    return t;
  }

  std::unique_ptr<TestStore> test_store_;
  std::unique_ptr<HostStore> store_;
};

TEST_P(HostStoreTest, JsonExportAndImportRoundTripAndABadFileChangesNothing) {
  std::string error;
  ASSERT_TRUE(store_->AddProfile("ann", "secret", HashStrength::kFast, &error)) << error;
  FunctionRow root = Function("ROOT", "*NONE", "1");
  root.name = "Wurzel ä \"quoted\" back\\slash {braces}, comma";
  FunctionRow item = Function("ITEM", "ROOT");
  item.default_usage = "1";
  ASSERT_TRUE(store_->AddFunction(root, &error)) << error;
  ASSERT_TRUE(store_->AddFunction(item, &error)) << error;
  ASSERT_TRUE(store_->SetUsage("ANN", "ITEM", "2", &error)) << error;
  ASSERT_TRUE(store_->SetAllProfiles("ANN", true, &error)) << error;
  ASSERT_TRUE(store_->SetAuditor("ANN", true, &error)) << error;
  std::string json;
  ASSERT_TRUE(store_->ExportJson(&json, &error)) << error;
  EXPECT_NE(json.find("\"auditor\": true"), std::string::npos) << json;

  // Into a store of each backend, and out again unchanged.
  for (Backend other : {Backend::kSqlite, Backend::kPostgres}) {
    SCOPED_TRACE(testing::BackendName(other));
    TestStore target(other);
    if (!target.unavailable().empty()) continue;
    auto copy = target.Open(&error);
    ASSERT_TRUE(copy) << error;
    ASSERT_TRUE(copy->ImportJson(json, /*replace=*/true, &error)) << error;
    std::string again;
    ASSERT_TRUE(copy->ExportJson(&again, &error));
    EXPECT_EQ(again, json);
    bool known = false, all = false, fast = false;
    EXPECT_TRUE(copy->VerifyPassword("Ann", "secret", &known, &fast, &error));
    EXPECT_FALSE(copy->VerifyPassword("ANN", "wrong", &known, &fast, &error));
    EXPECT_TRUE(known);
    EXPECT_FALSE(copy->VerifyPassword("NOBODY", "secret", &known, &fast, &error));
    EXPECT_FALSE(known);
    ASSERT_TRUE(copy->ReadsAllProfiles("ann", &all, &error));
    EXPECT_TRUE(all);

    // A file with one bad function imports nothing and names the entry.
    std::string bad = json;
    bad.replace(bad.find("\"ITEM\""), 6, "\"HAS BLANK\"");
    EXPECT_FALSE(copy->ImportJson(bad, /*replace=*/true, &error));
    EXPECT_NE(error.find("functions entry 2"), std::string::npos) << error;
    EXPECT_FALSE(copy->ImportJson("{not json", /*replace=*/true, &error));
    // Without --replace a file may not drop what is registered.
    std::string fewer = json;
    fewer.replace(fewer.find("\"ITEM\""), 6, "\"OTHER\"");
    fewer.replace(fewer.find("\"ITEM\""), 6, "\"OTHER\"");
    EXPECT_FALSE(copy->ImportJson(fewer, /*replace=*/false, &error));
    EXPECT_NE(error.find("1 registered functions (ITEM)"), std::string::npos) << error;
    // A dry run names what would change and changes nothing: the same file
    // changes nothing but the password, which a file's hash keeps.
    ImportDiff diff;
    ASSERT_TRUE(copy->DiffImport(json, /*replace=*/false, &diff, &error)) << error;
    EXPECT_FALSE(diff.host_changed);
    EXPECT_TRUE(diff.functions_added.empty() && diff.functions_removed.empty() &&
                diff.functions_changed.empty() && diff.profiles_changed.empty() &&
                diff.usage.empty() && diff.refusal.empty());
    std::string renamed = fewer;
    renamed.replace(renamed.find("Wurzel"), 6, "Racine");
    ASSERT_TRUE(copy->DiffImport(renamed, /*replace=*/false, &diff, &error)) << error;
    EXPECT_EQ(diff.functions_added, std::vector<std::string>{"OTHER"});
    EXPECT_EQ(diff.functions_removed, std::vector<std::string>{"ITEM"});
    EXPECT_EQ(diff.functions_changed, std::vector<std::string>{"ROOT"});
    ASSERT_EQ(2u, diff.usage.size());
    EXPECT_EQ("ITEM/2/",
              diff.usage[0].function + "/" + diff.usage[0].before + "/" + diff.usage[0].after);
    EXPECT_EQ("OTHER//2",
              diff.usage[1].function + "/" + diff.usage[1].before + "/" + diff.usage[1].after);
    EXPECT_NE(diff.refusal.find("1 registered functions (ITEM)"), std::string::npos);
    ASSERT_TRUE(copy->DiffImport(renamed, /*replace=*/true, &diff, &error)) << error;
    EXPECT_TRUE(diff.refusal.empty());
    EXPECT_FALSE(copy->DiffImport("{not json", /*replace=*/true, &diff, &error));
    std::string after;
    ASSERT_TRUE(copy->ExportJson(&after, &error));
    EXPECT_EQ(after, json);
  }
}

TEST_P(HostStoreTest, InvalidChangesAreRefusedWithTheirNames) {
  std::string error;
  FunctionRow f;
  f.id = std::string(31, 'X');
  EXPECT_FALSE(store_->AddFunction(f, &error));
  f = Function("OK");
  f.default_usage = "3";
  EXPECT_FALSE(store_->AddFunction(f, &error));
  EXPECT_NE(error.find("OK"), std::string::npos);
  f.default_usage = "2";
  ASSERT_TRUE(store_->AddFunction(f, &error)) << error;
  EXPECT_FALSE(store_->AddFunction(f, &error));
  EXPECT_NE(error.find("already registered"), std::string::npos);
  EXPECT_FALSE(store_->SetUsage("NOONE", "OK", "1", &error));
  EXPECT_NE(error.find("NOONE"), std::string::npos);
  EXPECT_FALSE(store_->AddProfile("ELEVENCHARS", "x", HashStrength::kFast, &error));
  ASSERT_TRUE(store_->AddProfile("JOE", "x", HashStrength::kFast, &error)) << error;
  EXPECT_FALSE(store_->AddProfile("joe", "y", HashStrength::kFast, &error));
  EXPECT_NE(error.find("already exists"), std::string::npos);
  EXPECT_FALSE(store_->SetUsage("JOE", "MISSING", "1", &error));
  EXPECT_NE(error.find("not registered"), std::string::npos);
  EXPECT_FALSE(store_->RemoveFunction("MISSING", &error));
  EXPECT_NE(error.find("not registered"), std::string::npos);
  EXPECT_FALSE(store_->RemoveProfile("NOONE", &error));
  EXPECT_NE(error.find("not found"), std::string::npos);

  // A name with a NUL byte (a client may send one) is nobody, not the
  // profile whose name precedes the NUL.
  const std::string joe_and_more("JOE\0X", 5);
  bool known = true, fast = false;
  EXPECT_FALSE(store_->VerifyPassword(joe_and_more, "x", &known, &fast, &error));
  EXPECT_FALSE(known);
  Timestamps stamps;
  known = true;
  if (store_->GetTimestamps(joe_and_more, &stamps, &known, &error)) {
    EXPECT_FALSE(known);
  }
  std::vector<UsageRow> rows;
  known = true;
  if (store_->ListUsage(joe_and_more, "9", &rows, &known, &error)) {
    EXPECT_FALSE(known);
  }
}

// What clients rely on: each change moves exactly the stamps of what it
// changes, to a value above every earlier one.
TEST_P(HostStoreTest, EachChangeMovesItsOwnTimestampsForward) {
  std::string error;
  ASSERT_TRUE(store_->AddProfile("ANN", "p", HashStrength::kFast, &error)) << error;
  ASSERT_TRUE(store_->AddProfile("JOE", "p", HashStrength::kFast, &error)) << error;
  Timestamps empty = Stamps("ANN");
  EXPECT_EQ(empty.hier, Stamp{}) << "an empty registry has no hierarchy";

  ASSERT_TRUE(store_->AddFunction(Function("ROOT", "*NONE", "1"), &error)) << error;
  ASSERT_TRUE(store_->AddFunction(Function("A", "ROOT"), &error)) << error;
  Timestamps added = Stamps("ANN");
  EXPECT_GT(added.rep, empty.rep);
  EXPECT_NE(added.hier, Stamp{});
  EXPECT_EQ(added.user, empty.user);

  FunctionRow renamed = Function("A", "ROOT");
  renamed.name = "another name";
  ASSERT_TRUE(store_->UpdateFunction(renamed, &error)) << error;
  Timestamps after_rename = Stamps("ANN");
  EXPECT_GT(after_rename.rep, added.rep);
  EXPECT_EQ(after_rename.hier, added.hier) << "a new name leaves the hierarchy";

  ASSERT_TRUE(store_->AddFunction(Function("B", "ROOT", "2"), &error)) << error;
  FunctionRow moved = renamed;
  moved.parent = "B";
  ASSERT_TRUE(store_->UpdateFunction(moved, &error)) << error;
  Timestamps after_move = Stamps("ANN");
  EXPECT_GT(after_move.hier, after_rename.hier);

  Timestamps joe_before = Stamps("JOE");
  ASSERT_TRUE(store_->SetUsage("ann", "A", "1", &error)) << error;
  Timestamps ann = Stamps("ANN"), joe = Stamps("JOE");
  EXPECT_GT(ann.user, after_move.rep) << "above every stamp issued before";
  EXPECT_EQ(ann.rep, after_move.rep);
  EXPECT_EQ(joe.user, joe_before.user) << "another user's usage is not JOE's change";
  ASSERT_TRUE(store_->SetUsage("ANN", "A", "", &error)) << error;
  EXPECT_GT(Stamps("ANN").user, ann.user);

  ASSERT_TRUE(store_->RemoveFunction("A", &error)) << error;
  Timestamps removed = Stamps("ANN");
  EXPECT_GT(removed.rep, ann.user);
  EXPECT_GT(removed.hier, after_move.hier);
  std::vector<UsageRow> rows;
  bool known = false;
  ASSERT_TRUE(store_->ListUsage("ANN", "9", &rows, &known, &error)) << error;
  EXPECT_TRUE(known);
  EXPECT_EQ(rows.size(), 2u);

  Timestamps unknown;
  ASSERT_TRUE(store_->GetTimestamps("NOONE", &unknown, &known, &error)) << error;
  EXPECT_FALSE(known);
  EXPECT_EQ(unknown.user, Stamp{});
}

// Edits made with the database's own shell move the same timestamps as
// the store's own changes, so that clients see them.
TEST_P(HostStoreTest, EditsMadeAroundTheStoreMoveTheSameTimestamps) {
  std::string error;
  ASSERT_TRUE(store_->AddProfile("ANN", "p", HashStrength::kFast, &error)) << error;
  ASSERT_TRUE(store_->AddProfile("JOE", "p", HashStrength::kFast, &error)) << error;
  for (const char* f : {"ROOT", "A", "B"})
    ASSERT_TRUE(store_->AddFunction(Function(f, f[0] == 'R' ? "*NONE" : "ROOT"), &error)) << error;
  // Each reading from a fresh opening: an open store may trust the stamps
  // it read for a moment when no writer of its own kind said otherwise.
  auto stamps = [&](const std::string& profile) {
    Timestamps t;
    bool known = false;
    std::string why;
    auto fresh = test_store_->Open(&why);
    EXPECT_TRUE(fresh && fresh->GetTimestamps(profile, &t, &known, &why)) << why;
    return t;
  };
  auto edit = [&](const std::string& sql) {
    std::string why;
    EXPECT_TRUE(test_store_->Sql(sql, &why)) << sql << ": " << why;
  };
  Timestamps before = stamps("ANN"), joe = stamps("JOE");

  for (const char* sql :
       {"INSERT INTO usage(profile, function, usage) VALUES('ANN', 'A', '1')",
        "UPDATE usage SET usage = '2' WHERE profile = 'ANN'", "DELETE FROM usage"}) {
    edit(sql);
    Timestamps now = stamps("ANN");
    EXPECT_GT(now.user, before.user) << sql;
    EXPECT_GT(now.user, before.rep) << sql << ": above every stamp before";
    EXPECT_EQ(now.rep, before.rep) << sql;
    EXPECT_EQ(now.hier, before.hier) << sql;
    before = now;
  }
  EXPECT_EQ(stamps("JOE").user, joe.user) << "ANN's usage is not JOE's change";

  edit("UPDATE functions SET name = 'renamed' WHERE id = 'A'");
  Timestamps renamed = stamps("ANN");
  EXPECT_GT(renamed.rep, before.user);
  EXPECT_EQ(renamed.hier, before.hier) << "a new name leaves the hierarchy";
  EXPECT_EQ(renamed.user, before.user);

  edit("UPDATE functions SET parent = 'B' WHERE id = 'A'");
  Timestamps moved = stamps("ANN");
  EXPECT_GT(moved.rep, renamed.rep);
  EXPECT_EQ(moved.hier, moved.rep);

  edit(
      "INSERT INTO functions(id, category, type, root, parent, name, name2, description, "
      "description2, indicator1, indicator2, indicator3, default_usage) "
      "VALUES('C', '9', '3', 'ROOT', 'ROOT', 'c', '', '', '', '', '', '', '1')");
  Timestamps added = stamps("ANN");
  EXPECT_GT(added.hier, moved.hier);
  EXPECT_EQ(added.hier, added.rep);
  edit("DELETE FROM functions WHERE id = 'C'");
  Timestamps removed = stamps("ANN");
  EXPECT_GT(removed.hier, added.hier);
  EXPECT_EQ(removed.hier, removed.rep);

  // The store's own next change comes after them all.
  ASSERT_TRUE(store_->SetUsage("ANN", "B", "1", &error)) << error;
  EXPECT_GT(stamps("ANN").user, removed.rep);
}

// A profile's usage is its own setting, else its groups' (denied wins
// where they differ), else the default; whatever changes a group's usage or
// a profile's groups, through the store or around it, moves the user
// timestamps of exactly the profiles whose answers may change.
TEST_P(HostStoreTest, GroupsResolveUsageAndTheirChangesMoveTheirMembers) {
  std::string error;
  for (const char* p : {"JOE", "ANN", "PAY", "OPS", "LONER"})
    ASSERT_TRUE(store_->AddProfile(p, "p", HashStrength::kFast, &error)) << error;
  for (const char* f : {"ROOT", "A", "B", "C", "D"}) {
    FunctionRow row = Function(f, f[0] == 'R' ? "*NONE" : "ROOT");
    if (row.id == "D") row.default_usage = "1";
    ASSERT_TRUE(store_->AddFunction(row, &error)) << error;
  }
  ASSERT_TRUE(store_->SetGroups("joe", {"PAY", "ops", "PAY"}, &error)) << error;
  ASSERT_TRUE(store_->SetGroups("ANN", {"PAY"}, &error)) << error;
  std::vector<std::string> groups;
  bool known = false;
  ASSERT_TRUE(store_->ListGroups("JOE", &groups, &known, &error)) << error;
  EXPECT_EQ(groups, (std::vector<std::string>{"OPS", "PAY"}));
  ASSERT_TRUE(store_->ListGroups("NOBODY", &groups, &known, &error)) << error;
  EXPECT_FALSE(known);
  EXPECT_FALSE(store_->SetGroups("JOE", {"JOE"}, &error)) << "itself";
  EXPECT_FALSE(store_->SetGroups("JOE", {"NOBODY"}, &error));
  EXPECT_NE(error.find("NOBODY"), std::string::npos) << error;
  EXPECT_FALSE(store_->SetGroups("NOBODY", {"PAY"}, &error));

  ASSERT_TRUE(store_->SetUsage("PAY", "A", "1", &error)) << error;
  ASSERT_TRUE(store_->SetUsage("OPS", "A", "2", &error)) << error;
  ASSERT_TRUE(store_->SetUsage("OPS", "B", "2", &error)) << error;
  ASSERT_TRUE(store_->SetUsage("OPS", "D", "2", &error)) << error;
  ASSERT_TRUE(store_->SetUsage("JOE", "B", "1", &error)) << error;
  auto usage = [&](const std::string& profile) {
    std::vector<UsageRow> rows;
    bool found = false;
    std::string why;
    EXPECT_TRUE(store_->ListUsage(profile, "9", &rows, &found, &why)) << why;
    std::string text;
    for (const UsageRow& r : rows) text += r.function + "=" + r.usage + " ";
    return text;
  };
  // A: PAY denies, OPS allows: denied. B: JOE's own. D: OPS allows over the
  // default.
  EXPECT_EQ(usage("JOE"), "ROOT=2 A=1 B=1 C=2 D=2 ");
  EXPECT_EQ(usage("ANN"), "ROOT=2 A=1 B=2 C=2 D=1 ");
  EXPECT_EQ(usage("LONER"), "ROOT=2 A=2 B=2 C=2 D=1 ");

  // Through the store and around it.
  auto stamps = [&](const std::string& profile) {
    Timestamps t;
    bool found = false;
    std::string why;
    auto fresh = test_store_->Open(&why);
    EXPECT_TRUE(fresh && fresh->GetTimestamps(profile, &t, &found, &why)) << why;
    return t.user;
  };
  const std::vector<std::string> everyone = {"JOE", "ANN", "PAY", "OPS", "LONER"};
  auto moved_by = [&](const std::function<void()>& change) {
    std::map<std::string, Stamp> before;
    for (const std::string& p : everyone) before[p] = stamps(p);
    change();
    std::string moved;
    for (const std::string& p : everyone)
      if (stamps(p) != before[p]) moved += p + " ";
    return moved;
  };
  auto edit = [&](const std::string& sql) {
    return [this, sql] {
      std::string why;
      EXPECT_TRUE(test_store_->Sql(sql, &why)) << sql << ": " << why;
    };
  };
  EXPECT_EQ(moved_by([&] { EXPECT_TRUE(store_->SetUsage("PAY", "C", "1", &error)) << error; }),
            "JOE ANN PAY ");
  EXPECT_EQ(moved_by([&] { EXPECT_TRUE(store_->SetUsage("OPS", "C", "", &error)) << error; }),
            "JOE OPS ");
  EXPECT_EQ(moved_by([&] { EXPECT_TRUE(store_->SetGroups("ANN", {"OPS"}, &error)) << error; }),
            "ANN ");
  EXPECT_EQ(usage("ANN"), "ROOT=2 A=2 B=2 C=2 D=2 ");
  EXPECT_EQ(moved_by(edit("INSERT INTO usage(profile, function, usage) VALUES('OPS', 'C', '1')")),
            "JOE ANN OPS ");
  EXPECT_EQ(moved_by(edit("DELETE FROM profile_groups WHERE profile = 'ANN'")), "ANN ");
  EXPECT_EQ(moved_by(edit("INSERT INTO profile_groups(profile, grp) VALUES('LONER', 'PAY')")),
            "LONER ");
  EXPECT_EQ(usage("LONER"), "ROOT=2 A=1 B=2 C=1 D=1 ");
  // A group that goes takes what its members had through it.
  const Stamp joe = stamps("JOE");
  ASSERT_TRUE(store_->RemoveProfile("PAY", &error)) << error;
  EXPECT_NE(stamps("JOE"), joe);
  ASSERT_TRUE(store_->ListGroups("JOE", &groups, &known, &error)) << error;
  EXPECT_EQ(groups, (std::vector<std::string>{"OPS"}));
  EXPECT_EQ(usage("LONER"), "ROOT=2 A=2 B=2 C=2 D=1 ");
  ASSERT_TRUE(store_->AddProfile("PAY", "p", HashStrength::kFast, &error)) << error;
  EXPECT_EQ(usage("LONER"), "ROOT=2 A=2 B=2 C=2 D=1 ") << "a new PAY is no old member's group";

  // Export carries the groups, import checks them.
  std::string json;
  ASSERT_TRUE(store_->ExportJson(&json, &error)) << error;
  EXPECT_NE(json.find("\"groups\": [\n        \"OPS\"\n      ]"), std::string::npos) << json;
  ASSERT_TRUE(store_->ImportJson(json, /*replace=*/true, &error)) << error;
  EXPECT_EQ(usage("JOE"), "ROOT=2 A=2 B=1 C=1 D=2 ");
  std::string bad = json;
  bad.replace(bad.find("\"OPS\"\n      ]"), 5, "\"JOE\"");
  EXPECT_FALSE(store_->ImportJson(bad, /*replace=*/true, &error)) << "a group of itself";
  EXPECT_NE(error.find("JOE"), std::string::npos) << error;
  EXPECT_EQ(usage("JOE"), "ROOT=2 A=2 B=1 C=1 D=2 ");
}

// Every change made through the store leaves one record, in its own
// transaction: who made it, from where, and what it was before and after; a
// change that fails leaves none.
TEST_P(HostStoreTest, EveryChangeIsAuditedInItsOwnTransaction) {
  std::string error;
  auto trail = [&](const AuditFilter& filter = AuditFilter()) {
    std::vector<AuditRecord> records;
    std::string why;
    EXPECT_TRUE(store_->ListAudit(filter, &records, &why)) << why;
    std::vector<std::string> lines;
    for (auto it = records.rbegin(); it != records.rend(); ++it)
      lines.push_back(it->action + " " + it->profile + " " + it->function + " [" + it->before +
                      "] -> [" + it->after + "]");
    return lines;
  };
  EXPECT_EQ(store_->actor().from, "local");
  EXPECT_EQ(store_->actor().who.rfind("os:", 0), 0u) << store_->actor().who;
  store_->SetActor({"ADMIN", "192.0.2.7"});
  ASSERT_TRUE(store_->AddProfile("joe", "p", HashStrength::kFast, &error)) << error;
  ASSERT_TRUE(store_->AddProfile("PAY", "p", HashStrength::kFast, &error)) << error;
  ASSERT_TRUE(store_->SetPassword("JOE", "q", HashStrength::kFast, &error)) << error;
  ASSERT_TRUE(store_->SetAllProfiles("JOE", true, &error)) << error;
  ASSERT_TRUE(store_->SetGroups("JOE", {"PAY"}, &error)) << error;
  ASSERT_TRUE(store_->SetAuditor("PAY", true, &error)) << error;
  bool auditor = false;
  ASSERT_TRUE(store_->IsAuditor("pay", &auditor, &error)) << error;
  EXPECT_TRUE(auditor);
  EXPECT_FALSE(store_->SetAuditor("NOBODY", true, &error));
  uint64_t revoked = 9;
  ASSERT_TRUE(store_->RevokeTokens("JOE", &revoked, &error)) << error;
  FunctionRow root = Function("ROOT", "*NONE", "1");
  ASSERT_TRUE(store_->AddFunction(root, &error)) << error;
  root.name = "renamed";
  ASSERT_TRUE(store_->UpdateFunction(root, &error)) << error;
  ASSERT_TRUE(store_->SetUsage("JOE", "ROOT", "1", &error)) << error;
  ASSERT_TRUE(store_->SetUsage("JOE", "ROOT", "", &error)) << error;
  HostInfo info;
  info.name = "ELSEWHERE";
  ASSERT_TRUE(store_->SetHostInfo(info, &error)) << error;
  // Refused changes: nothing recorded.
  EXPECT_FALSE(store_->SetUsage("JOE", "NOPE", "1", &error));
  EXPECT_FALSE(store_->SetGroups("JOE", {"NOBODY"}, &error));
  EXPECT_FALSE(store_->AddProfile("JOE", "p", HashStrength::kFast, &error));
  EXPECT_FALSE(store_->RemoveFunction("NOPE", &error));
  // A batch fails whole: its first setting, good alone, is not kept either.
  EXPECT_FALSE(store_->SetUsage({{"JOE", "ROOT", "1"}, {"JOE", "NOPE", "1"}}, &error));
  std::vector<UsageRow> usage;
  bool known = false;
  ASSERT_TRUE(store_->ListUsage("JOE", "9", &usage, &known, &error)) << error;
  ASSERT_EQ(1u, usage.size());
  EXPECT_EQ("2", usage[0].usage);
  ASSERT_TRUE(store_->RemoveFunction("ROOT", &error)) << error;
  ASSERT_TRUE(store_->RemoveProfile("PAY", &error)) << error;

  std::vector<std::string> all = trail();
  ASSERT_EQ(all.size(), 14u) << ::testing::PrintToString(all);
  EXPECT_EQ(all[5], "profile.auditor PAY  [off] -> [on]");
  all.erase(all.begin() + 5);
  EXPECT_EQ(all[0], "profile.add JOE  [] -> []");
  EXPECT_EQ(all[2], "profile.password JOE  [] -> [set]");
  EXPECT_EQ(all[3], "profile.security-admin JOE  [off] -> [on]");
  EXPECT_EQ(all[4], "profile.groups JOE  [] -> [PAY]");
  EXPECT_EQ(all[5], "profile.tokens JOE  [] -> [0 revoked]");
  EXPECT_EQ(all[6].rfind("function.add  ROOT [] -> [{", 0), 0u) << all[6];
  EXPECT_NE(all[7].find("\"name\":\"renamed\""), std::string::npos) << all[7];
  EXPECT_EQ(all[8], "usage JOE ROOT [default] -> [denied]");
  EXPECT_EQ(all[9], "usage JOE ROOT [denied] -> [default]");
  EXPECT_EQ(all[10].rfind("host.info   [", 0), 0u) << all[10];
  EXPECT_NE(all[10].find("name ELSEWHERE]"), std::string::npos) << all[10];
  EXPECT_EQ(all[11], "function.remove  ROOT [] -> []");
  EXPECT_EQ(all[12], "profile.remove PAY  [] -> []");
  for (const std::string& line : all) EXPECT_EQ(line.find("$argon2"), std::string::npos) << line;

  AuditFilter joe;
  joe.profile = "joe";
  EXPECT_EQ(trail(joe).size(), 7u);
  AuditFilter root_only;
  root_only.function = "ROOT";
  EXPECT_EQ(trail(root_only).size(), 5u);
  AuditFilter pay;
  pay.profile = "PAY";
  EXPECT_EQ(trail(pay).size(), 3u) << "added, made an auditor, removed";
  std::vector<AuditRecord> records;
  ASSERT_TRUE(store_->ListAudit(AuditFilter(), &records, &error)) << error;
  EXPECT_EQ(records.front().who, "ADMIN");
  EXPECT_EQ(records.front().from, "192.0.2.7");
  AuditFilter window;
  window.since = records[3].at;
  window.until = records[1].at + 1;
  window.limit = 2;
  ASSERT_TRUE(store_->ListAudit(window, &records, &error)) << error;
  ASSERT_EQ(records.size(), 2u) << "the newest two of the window";
  EXPECT_EQ(records[0].action, "function.remove");

  // An import is one record, and the trail outlives it.
  std::string json;
  ASSERT_TRUE(store_->ExportJson(&json, &error)) << error;
  ASSERT_TRUE(store_->ImportJson(json, /*replace=*/true, &error)) << error;
  EXPECT_EQ(trail().back(),
            "import   [] -> [0 functions, 1 profiles, 0 usage settings, "
            "replacing the registry]");
  EXPECT_EQ(trail().size(), 15u);
}

TEST_P(HostStoreTest, PagesFollowRegistrationOrderAndCategory) {
  std::string error;
  ASSERT_TRUE(store_->AddProfile("ANN", "p", HashStrength::kFast, &error)) << error;
  for (int i = 0; i < 10; ++i) {
    FunctionRow f = Function("F" + std::to_string(9 - i));  // registered F9 first
    f.category = i % 2 == 0 ? "1" : "2";
    ASSERT_TRUE(store_->AddFunction(f, &error)) << error;
  }
  ASSERT_TRUE(store_->SetUsage("ANN", "F5", "1", &error)) << error;
  std::vector<FunctionRow> functions;
  ListPage page;
  ASSERT_TRUE(store_->ListFunctionsPage("9", 0, 4, true, &functions, &page, &error)) << error;
  EXPECT_EQ(page.total, 10u);
  ASSERT_EQ(functions.size(), 4u);
  EXPECT_EQ(functions[0].id, "F9");
  ListPage next = page;
  ASSERT_TRUE(store_->ListFunctionsPage("9", page.last_seq, 100, false, &functions, &next, &error));
  ASSERT_EQ(functions.size(), 6u);
  EXPECT_EQ(functions[0].id, "F5");
  EXPECT_EQ(functions[5].id, "F0");

  std::vector<UsageRow> usage;
  bool known = false;
  ASSERT_TRUE(store_->ListUsagePage("ann", "2", 0, 100, true, &usage, &page, &known, &error));
  EXPECT_TRUE(known);
  EXPECT_EQ(page.total, 5u);
  ASSERT_EQ(usage.size(), 5u);
  EXPECT_EQ(usage[0].function, "F8");
  EXPECT_EQ(usage[2].function, "F4");
  ASSERT_TRUE(store_->ListUsagePage("ann", "1", 0, 100, false, &usage, &page, &known, &error));
  ASSERT_EQ(usage.size(), 5u);
  EXPECT_EQ(usage[2].function, "F5");
  EXPECT_EQ(usage[2].usage, "1");
  EXPECT_EQ(usage[1].usage, "2");
  ASSERT_TRUE(store_->ListUsagePage("NOONE", "9", 0, 100, true, &usage, &page, &known, &error));
  EXPECT_FALSE(known);
  EXPECT_TRUE(usage.empty());
}

// Two store objects opened apart, as two server processes would have, each
// changing the registry from its own threads: every stamp handed out is new,
// and both read the same stamps afterwards.
TEST_P(HostStoreTest, WritersOfSeveralOpeningsGetDistinctRisingStamps) {
  std::string error;
  auto second = test_store_->Open(&error);
  ASSERT_TRUE(second) << error;
  ASSERT_TRUE(store_->AddProfile("ANN", "p", HashStrength::kFast, &error)) << error;
  ASSERT_TRUE(store_->AddFunction(Function("ROOT", "*NONE", "1"), &error)) << error;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  std::vector<std::string> errors(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::string e;
      auto mine = (t % 2 == 0 ? store_.get() : second.get())->OpenAnother(&e);
      if (!mine) {
        errors[t] = e;
        return;
      }
      for (int i = 0; i < kEach && errors[t].empty(); ++i) {
        std::string id = "T" + std::to_string(t) + "_" + std::to_string(i);
        if (!mine->AddFunction(Function(id, "ROOT"), &e) || !mine->SetUsage("ANN", id, "1", &e))
          errors[t] = e;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const std::string& e : errors) EXPECT_EQ(e, "");
  Timestamps a = Stamps("ANN"), b;
  bool known;
  ASSERT_TRUE(second->GetTimestamps("ANN", &b, &known, &error)) << error;
  EXPECT_EQ(a.user, b.user);
  EXPECT_EQ(a.rep, b.rep);
  EXPECT_EQ(a.hier, b.hier);
  std::vector<FunctionRow> all;
  ASSERT_TRUE(second->ListFunctions("9", &all, &error));
  EXPECT_EQ(all.size(), 1u + 4 * kEach);
}

// A store file's timestamps are answered from memory while no commit was
// counted: a change made through another opening (another process) is seen
// at once, and one written into the file by other means within 100 ms.
TEST(SqliteStampsTest, RememberedStampsFollowEveryChange) {
  zvt::testing::TempDir dir;
  std::string error;
  auto server = HostStore::Open(dir.File("host.db"), &error);
  auto admin = HostStore::Open(dir.File("host.db"), &error);
  ASSERT_TRUE(server && admin) << error;
  ASSERT_TRUE(admin->AddProfile("ANN", "p", HashStrength::kFast, &error)) << error;
  ASSERT_TRUE(admin->AddFunction(Function("ROOT", "*NONE", "1"), &error)) << error;
  Timestamps first, again;
  bool known = false;
  ASSERT_TRUE(server->GetTimestamps("ANN", &first, &known, &error)) << error;
  ASSERT_TRUE(admin->SetUsage("ANN", "ROOT", "1", &error)) << error;
  ASSERT_TRUE(server->GetTimestamps("ANN", &again, &known, &error)) << error;
  EXPECT_GT(again.user, first.user) << "a counted commit is seen at once";
  ASSERT_TRUE(admin->RemoveProfile("ANN", &error)) << error;
  ASSERT_TRUE(server->GetTimestamps("ANN", &again, &known, &error)) << error;
  EXPECT_FALSE(known);

  // Behind the counter's back: the stamp as any SQLite client writes it.
  ASSERT_TRUE(admin->AddProfile("BOB", "p", HashStrength::kFast, &error)) << error;
  ASSERT_TRUE(server->GetTimestamps("BOB", &first, &known, &error)) << error;
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(dir.File("host.db").c_str(), &raw), SQLITE_OK);
  sqlite3_busy_timeout(raw, 5000);
  ASSERT_EQ(
      sqlite3_exec(raw, "UPDATE profiles SET user_ts = X'7F00000000000001' WHERE name = 'BOB'",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(raw);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_TRUE(server->GetTimestamps("BOB", &again, &known, &error)) << error;
  EXPECT_EQ(again.user[0], 0x7F);
}

// A store of the version that kept the last stamp as its bytes is brought
// up on opening: the stamps that edits around the store make count on from
// it, never below.
TEST(SqliteStampsTest, AnOlderStoresLastStampIsWhereTriggersCountOnFrom) {
  TestStore file(Backend::kSqlite);
  std::string error;
  {
    auto store = file.Open(&error);
    ASSERT_TRUE(store) << error;
    ASSERT_TRUE(store->AddProfile("ANN", "p", HashStrength::kFast, &error)) << error;
    ASSERT_TRUE(store->AddFunction(Function("ROOT", "*NONE", "1"), &error)) << error;
  }
  // As version 3 left it, with a stamp far ahead of the clock.
  ASSERT_TRUE(
      file.Sql("DROP TRIGGER usage_insert_moves_user_ts; "
               "INSERT OR REPLACE INTO meta VALUES('last_stamp', X'7000000000000000'); "
               "PRAGMA user_version = 3",
               &error))
      << error;
  auto store = file.Open(&error);
  ASSERT_TRUE(store) << error;
  ASSERT_TRUE(file.Sql("INSERT INTO usage VALUES('ANN', 'ROOT', '1')", &error)) << error;
  Timestamps t;
  bool known = false;
  ASSERT_TRUE(store->GetTimestamps("ANN", &t, &known, &error)) << error;
  EXPECT_EQ(t.user, (Stamp{0x70, 0, 0, 0, 0, 0, 0, 1}));
  int version = 0;
  ASSERT_TRUE(store->SchemaVersion(&version, &error)) << error;
  EXPECT_EQ(version, HostStore::kSchemaVersion);
}

// A store of version 5 knew no groups: opened by this version, a change of a
// group's usage made around the store moves its members' stamps too.
TEST(SqliteStampsTest, AStoreFromBeforeGroupsGetsTriggersThatMoveMembers) {
  TestStore file(Backend::kSqlite);
  std::string error;
  {
    auto store = file.Open(&error);
    ASSERT_TRUE(store) << error;
    for (const char* p : {"ANN", "PAY"})
      ASSERT_TRUE(store->AddProfile(p, "p", HashStrength::kFast, &error)) << error;
    ASSERT_TRUE(store->AddFunction(Function("ROOT", "*NONE", "1"), &error)) << error;
  }
  ASSERT_TRUE(
      file.Sql("DROP TRIGGER usage_insert_moves_user_ts; DROP TABLE profile_groups; "
               "CREATE TRIGGER usage_insert_moves_user_ts AFTER INSERT ON usage BEGIN "
               "UPDATE profiles SET user_ts = 1 WHERE name = NEW.profile; END; "
               "PRAGMA user_version = 5",
               &error))
      << error;
  auto store = file.Open(&error);
  ASSERT_TRUE(store) << error;
  ASSERT_TRUE(store->SetGroups("ANN", {"PAY"}, &error)) << error;
  Timestamps before, after;
  bool known = false;
  ASSERT_TRUE(file.Open(&error)->GetTimestamps("ANN", &before, &known, &error)) << error;
  ASSERT_TRUE(file.Sql("INSERT INTO usage VALUES('PAY', 'ROOT', '1')", &error)) << error;
  ASSERT_TRUE(file.Open(&error)->GetTimestamps("ANN", &after, &known, &error)) << error;
  EXPECT_GT(after.user, before.user);
}

// A table lost from a store of this version is not made anew empty, which
// would answer as if nobody and nothing were registered: the store does not
// open until the table is back.
TEST(SqliteStampsTest, AStoreThatLostATableDoesNotOpenEmpty) {
  TestStore file(Backend::kSqlite);
  std::string error;
  {
    auto store = file.Open(&error);
    ASSERT_TRUE(store) << error;
    ASSERT_TRUE(store->AddProfile("ANN", "p", HashStrength::kFast, &error)) << error;
  }
  for (const char* table : {"profiles", "functions", "usage", "audit"}) {
    SCOPED_TRACE(table);
    const std::string gone = std::string(table) + "_gone";
    ASSERT_TRUE(file.Sql("ALTER TABLE " + std::string(table) + " RENAME TO " + gone, &error))
        << error;
    EXPECT_FALSE(file.Open(&error));
    EXPECT_NE(error.find(std::string("the table ") + table + " is missing"), std::string::npos)
        << error;
    ASSERT_TRUE(file.Sql("ALTER TABLE " + gone + " RENAME TO " + table, &error)) << error;
  }
  auto store = file.Open(&error);
  ASSERT_TRUE(store) << error;
  bool exists = false;
  ASSERT_TRUE(store->ProfileExists("ANN", &exists, &error)) << error;
  EXPECT_TRUE(exists);
}

INSTANTIATE_TEST_SUITE_P(Backends, HostStoreTest,
                         ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         [](const auto& info) { return testing::BackendName(info.param); });

// What only a server database does: schema versions, and connections lost.
class PostgresStoreTest : public HostStoreTest {};

TEST_P(PostgresStoreTest, TheSchemaIsMadeByMigrationAndOtherVersionsAreRefused) {
  std::string error;
  TestStore fresh(Backend::kPostgres);
  EXPECT_FALSE(HostStore::Open(fresh.location(), &error));
  EXPECT_NE(error.find("no host store schema yet"), std::string::npos) << error;
  EXPECT_NE(error.find("zvthostd --migrate"), std::string::npos) << error;

  // A store of the first version (before profiles could read all others)
  // is refused until migrated, and keeps its data when it is.
  ASSERT_TRUE(store_->AddProfile("ANN", "p", HashStrength::kFast, &error)) << error;
  ASSERT_TRUE(test_store_->Sql(
      "DROP FUNCTION zvt_move_stamps CASCADE; DROP FUNCTION zvt_tell_stamps CASCADE; "
      "DROP FUNCTION zvt_move_member_stamps CASCADE; DROP TABLE audit; "
      "DROP TABLE signon_tokens; DROP TABLE profile_groups; "
      "ALTER TABLE profiles DROP COLUMN all_profiles; ALTER TABLE profiles DROP COLUMN auditor; "
      "UPDATE zvt_schema SET version = 1",
      &error))
      << error;
  EXPECT_FALSE(HostStore::Open(test_store_->location(), &error));
  EXPECT_NE(error.find("older than this build's"), std::string::npos) << error;
  auto migrated = test_store_->Open(&error);
  ASSERT_TRUE(migrated) << error;
  ASSERT_TRUE(migrated->SetAllProfiles("ANN", true, &error)) << error;
  bool known = false, fast = false;
  EXPECT_TRUE(migrated->VerifyPassword("ANN", "p", &known, &fast, &error));

  // An open store reads the version another program leaves (what the
  // server's readiness check relies on).
  int version = 0;
  ASSERT_TRUE(migrated->SchemaVersion(&version, &error)) << error;
  EXPECT_EQ(HostStore::kSchemaVersion, version);
  ASSERT_TRUE(test_store_->Sql("UPDATE zvt_schema SET version = 99", &error)) << error;
  ASSERT_TRUE(migrated->SchemaVersion(&version, &error)) << error;
  EXPECT_EQ(99, version);
  for (bool migrate : {false, true}) {
    StoreOptions options;
    options.migrate = migrate;
    EXPECT_FALSE(HostStore::Open(test_store_->location(), options, &error));
    EXPECT_NE(error.find("version 99, newer than this build's"), std::string::npos) << error;
  }
}

TEST_P(PostgresStoreTest, ConnectionsTheServerDroppedAreReplacedAndAGoneServerIsAnError) {
  std::string error;
  ASSERT_TRUE(store_->AddProfile("ANN", "p", HashStrength::kFast, &error)) << error;
  Timestamps before = Stamps("ANN");
  // The server ends every session of the store (as on its restart).
  ASSERT_TRUE(
      test_store_->Sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                       "WHERE application_name = 'zvthostd' AND datname = current_database() "
                       "AND pid <> pg_backend_pid()",
                       &error))
      << error;
  Timestamps after = Stamps("ANN");
  EXPECT_EQ(after.user, before.user);

  // No server at all: a clear error.
  std::string gone = "postgresql://nobody@/zvt?host=/nonexistent/socket/dir";
  EXPECT_FALSE(HostStore::Open(gone, &error));
  EXPECT_NE(error.find("cannot connect to host store"), std::string::npos) << error;
  // A password in the URI never appears in what is reported.
  EXPECT_FALSE(HostStore::Open("postgresql://joe:s3cret@/zvt?host=/nonexistent", &error));
  EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
}

// A server holds the timestamps it read. A change is told by the database
// after its commit, whoever made it (another instance, psql), and the next
// read sees it; a change nothing tells of (triggers off) is not seen until
// the connection that listens is lost, which drops everything held.
TEST_P(PostgresStoreTest, HeldTimestampsFollowTheDatabasesNotificationsAndALostListenerDropsThem) {
  std::string error;
  ASSERT_TRUE(store_->AddProfile("ANN", "p", HashStrength::kFast, &error)) << error;
  ASSERT_TRUE(store_->AddProfile("BOB", "p", HashStrength::kFast, &error)) << error;
  ASSERT_TRUE(store_->AddFunction(Function("ROOT", "*NONE", "1"), &error)) << error;
  ASSERT_TRUE(store_->AddFunction(Function("ITEM", "ROOT"), &error)) << error;
  auto server = test_store_->OpenHolding(&error);
  ASSERT_TRUE(server) << error;
  auto worker = server->OpenAnother(&error);
  ASSERT_TRUE(worker) << error;
  Timestamps now;
  bool known = false;
  auto read = [&](const char* profile) {
    EXPECT_TRUE(server->GetTimestamps(profile, &now, &known, &error)) << error;
    return now;
  };
  // Held once the listener listens; shared by the process's store objects.
  ASSERT_TRUE(zvt::testing::WaitUntil(
      [&] { return read("ANN"), worker->HeldTimestamps("ANN", &now, &known); }));
  const Timestamps first = now;

  ASSERT_TRUE(store_->SetUsage("ANN", "ITEM", "1", &error)) << error;
  EXPECT_TRUE(zvt::testing::WaitUntil([&] { return read("ANN").user > first.user; }));
  EXPECT_EQ(now.rep, first.rep);
  ASSERT_TRUE(test_store_->Sql("UPDATE functions SET parent = 'ITEM' WHERE id = 'ITEM'", &error))
      << error;
  EXPECT_TRUE(zvt::testing::WaitUntil([&] { return read("ANN").hier > first.hier; }));
  read("BOB");
  ASSERT_TRUE(known);
  ASSERT_TRUE(store_->RemoveProfile("BOB", &error)) << error;
  EXPECT_TRUE(zvt::testing::WaitUntil([&] { return read("BOB"), !known; }));

  // Behind every trigger's back: still held.
  const Timestamps held = read("ANN");
  ASSERT_TRUE(
      test_store_->Sql("SET session_replication_role = replica; "
                       "UPDATE profiles SET user_ts = user_ts + 1000 WHERE name = 'ANN'",
                       &error))
      << error;
  EXPECT_EQ(read("ANN").user, held.user);
  // The listener's connection ended: the database's own value is read.
  ASSERT_TRUE(test_store_->Sql(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = "
      "'zvthostd stamps' AND datname = current_database()",
      &error))
      << error;
  EXPECT_TRUE(zvt::testing::WaitUntil(
      [&] { return StampValue(read("ANN").user) == StampValue(held.user) + 1000; }));
  // And it listens again: a told change is seen as before.
  ASSERT_TRUE(zvt::testing::WaitUntil(
      [&] { return read("ANN"), worker->HeldTimestamps("ANN", &now, &known); }));
  ASSERT_TRUE(store_->SetUsage("ANN", "ITEM", "2", &error)) << error;
  EXPECT_TRUE(zvt::testing::WaitUntil(
      [&] { return StampValue(read("ANN").user) > StampValue(held.user) + 1000; }));
}

// The listening connection's server process stops answering without
// closing anything (as behind a cut network): the listener notices by the
// question it asks after ten quiet seconds going unanswered, and nothing
// is held from then until it listens again.
TEST_P(PostgresStoreTest, AListenerWhoseDatabaseFallsSilentHoldsNothing) {
  std::string error;
  ASSERT_TRUE(store_->AddProfile("ANN", "p", HashStrength::kFast, &error)) << error;
  auto server = test_store_->OpenHolding(&error);
  ASSERT_TRUE(server) << error;
  Timestamps t;
  bool known = false;
  auto held = [&] {
    return server->GetTimestamps("ANN", &t, &known, &error) &&
           server->HeldTimestamps("ANN", &t, &known);
  };
  ASSERT_TRUE(zvt::testing::WaitUntil(held));
  // The listener's server process, stopped (and let go again whatever happens).
  PGconn* conn = PQconnectdb(test_store_->location().c_str());
  PGresult* r = PQexec(conn,
                       "SELECT pid FROM pg_stat_activity WHERE application_name = "
                       "'zvthostd stamps' AND datname = current_database()");
  const pid_t backend = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1
                            ? static_cast<pid_t>(std::atoi(PQgetvalue(r, 0, 0)))
                            : 0;
  PQclear(r);
  PQfinish(conn);
  ASSERT_GT(backend, 0);
  // Only a server of this machine's can be stopped from here: a pid from
  // another machine's would name some process of ours.
  std::string comm;
  if (FILE* f = std::fopen(("/proc/" + std::to_string(backend) + "/comm").c_str(), "r")) {
    char name[64] = "";
    if (std::fgets(name, sizeof name, f) != nullptr) comm = name;
    std::fclose(f);
  }
  if (comm.rfind("postgres", 0) != 0) GTEST_SKIP() << "the database server is not on this machine";
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{backend};
  ASSERT_EQ(0, kill(backend, SIGSTOP));
  EXPECT_TRUE(zvt::testing::WaitUntil([&] { return !held(); }, std::chrono::milliseconds(100)));
  kill(backend, SIGCONT);
  EXPECT_TRUE(zvt::testing::WaitUntil(held, std::chrono::milliseconds(100)));
}

INSTANTIATE_TEST_SUITE_P(Server, PostgresStoreTest, ::testing::Values(Backend::kPostgres),
                         [](const auto& info) { return testing::BackendName(info.param); });

}  // namespace
}  // namespace zvt::hostd

namespace zvt::hostd {
namespace {

TEST(HostStoreLocationTest, NoSpellingOfAPasswordIsShownAndKeyStringsArePostgres) {
  const char* secret_forms[] = {
      "postgresql://zvt:S3cret@db.example/zvt",
      "postgres://zvt:S3cret@db.example:5433/zvt?sslmode=require",
      "postgresql://zvt@db.example/zvt?password=S3cret",
      "postgresql://zvt@db.example/zvt?password=S%33cret&password=S3cret",
      "postgresql://zvt:S3cret%40home@db.example/zvt",  // an @ in the password
      "host=db.example dbname=zvt user=zvt password=S3cret",
      "host=db.example password='S3cret' dbname=zvt password=S3cret",
      "dbname=postgresql://zvt:S3cret@db.example/zvt",
  };
  for (const char* location : secret_forms) {
    SCOPED_TRACE(location);
    EXPECT_TRUE(HostStore::IsPostgresLocation(location));
    const std::string shown = HostStore::Describe(location);
    EXPECT_EQ(std::string::npos, shown.find("S3cret")) << shown;
    EXPECT_EQ(std::string::npos, shown.find("S%33cret")) << shown;
    EXPECT_NE(std::string::npos, shown.find("db.example")) << shown;
  }
  for (const char* path : {"/var/lib/zvt/host.db", "./a=b.db", "host.db", "/tmp/x=y"}) {
    EXPECT_FALSE(HostStore::IsPostgresLocation(path)) << path;
    EXPECT_EQ(path, HostStore::Describe(path));
  }
}

TEST(HostStoreLocationTest, UnknownNamesAreCheckedAgainstTheHashNewProfilesGet) {
  EXPECT_FALSE(HostStore::DummyHash().empty());
  EXPECT_FALSE(HostStore::IsFastHash(HostStore::DummyHash()));
  zvt::testing::TempDir dir;
  std::string error;
  auto store = HostStore::Open(dir.File("h.db"), &error);
  ASSERT_TRUE(store) << error;
  ASSERT_TRUE(store->AddProfile("FAST", "p", HashStrength::kFast, &error)) << error;
  ASSERT_TRUE(store->AddProfile("STRONG", "p", HashStrength::kInteractive, &error)) << error;
  std::vector<std::string> fast;
  ASSERT_TRUE(store->ListFastHashProfiles(&fast, &error)) << error;
  EXPECT_EQ(std::vector<std::string>{"FAST"}, fast);
  EXPECT_TRUE(HostStore::IsFastHash("not a hash"));
}

}  // namespace
}  // namespace zvt::hostd
