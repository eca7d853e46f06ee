#pragma once
// The job record: one sync job as a flat, insertion-ordered map of values,
// the job being edited (Current), the saved jobs (accounts), the table of
// advanced options, and the copying between the credential fields and Current.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace corvane {

// One value of a job. Jobs hold texts, whole numbers and true; a hand-edited
// batch file may bring other JSON values, which are kept as their JSON text
// (Raw) so that saving the list again writes them back unchanged.
struct JobValue {
  struct Raw {
    std::string json;
    bool operator==(const Raw&) const = default;
  };
  std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, Raw> v;

  JobValue() : v(nullptr) {}
  JobValue(std::nullptr_t) : v(nullptr) {}
  JobValue(bool b) : v(b) {}
  JobValue(int i) : v(std::int64_t{i}) {}
  JobValue(std::int64_t i) : v(i) {}
  JobValue(double d) : v(d) {}
  JobValue(const char* s) : v(std::string(s)) {}
  JobValue(std::string s) : v(std::move(s)) {}
  JobValue(Raw r) : v(std::move(r)) {}

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v); }
  bool is_bool() const { return std::holds_alternative<bool>(v); }
  bool is_int() const { return std::holds_alternative<std::int64_t>(v); }
  bool is_double() const { return std::holds_alternative<double>(v); }
  bool is_text() const { return std::holds_alternative<std::string>(v); }
  bool is_raw() const { return std::holds_alternative<Raw>(v); }

  // True for true, a number other than 0, a non-empty text or a non-empty raw value.
  bool truthy() const;
  // The value as an argument text: texts unchanged, whole numbers in decimal,
  // reals in their shortest form, booleans and raw values as JSON writes them.
  std::string to_text() const;

  bool operator==(const JobValue&) const = default;
};

// A map that keeps the order in which its keys were first inserted; storing
// under an existing key keeps its place.
template <typename V>
class OrderedMap {
 public:
  using Entry = std::pair<std::string, V>;

  V* find(const std::string& key) {
    for (auto& e : entries_)
      if (e.first == key) return &e.second;
    return nullptr;
  }
  const V* find(const std::string& key) const {
    for (const auto& e : entries_)
      if (e.first == key) return &e.second;
    return nullptr;
  }
  bool contains(const std::string& key) const { return find(key) != nullptr; }
  V& operator[](const std::string& key) {
    if (V* v = find(key)) return *v;
    entries_.emplace_back(key, V{});
    return entries_.back().second;
  }
  void set(const std::string& key, V value) { (*this)[key] = std::move(value); }
  // Removes the key; an absent key is no error.
  void erase(const std::string& key) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->first == key) {
        entries_.erase(it);
        return;
      }
  }
  void clear() { entries_.clear(); }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const auto& e : entries_) out.push_back(e.first);
    return out;
  }
  auto begin() { return entries_.begin(); }
  auto end() { return entries_.end(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  bool operator==(const OrderedMap&) const = default;

 private:
  std::vector<Entry> entries_;
};

using SyncJob = OrderedMap<JobValue>;
using Accounts = OrderedMap<SyncJob>;

// The job's text under `key`; absent, null and non-text values read as "".
std::string job_text(const SyncJob& job, const std::string& key);

// One row of the advanced-options table.
struct AdvOption {
  std::string key;      // engine option without "--", and the job key
  std::string typ;      // "int", "str" or "bool"
  std::string label;    // text shown in the dialog
  std::string section;  // "src", "dst" or "generic"
};

extern const std::vector<AdvOption> ADV_OPTS;
// Job keys that never become engine options.
extern const std::vector<std::string> TIDEWELL_EXCLUDED_KEYS;
// Rows kept in the dialog and in saved jobs but never sent: the engine has no such option.
extern const std::vector<std::string> UNSENT_KEYS;
extern const std::string NEW_JOB_SENTINEL;
extern const std::string APP_NAME_DISPLAY;

// A credential text field of the window, seen without the toolkit.
class TextField {
 public:
  virtual ~TextField() = default;
  virtual std::string get_value() const = 0;
  virtual void set_value(const std::string& text) = 0;
};

// The job being edited: one object for the program's whole life.
extern SyncJob Current;
// The saved jobs, by batch key, in insertion order.
extern Accounts accounts;
// Source pane fields (user, password, host) and destination pane fields
// (user2, password2, host2); empty until the window exists.
extern std::map<std::string, TextField*> _cred1_fields;
extern std::map<std::string, TextField*> _cred2_fields;

// Copies the six credential fields into Current (users and hosts trimmed).
void _sync_fields_to_current();
// Shows the job's credentials in the fields; Current then holds exactly the job's entries.
void _load_entry_to_fields_and_current(const SyncJob& entry);
// Stores a copy of Current under `key` in accounts and returns the stored job.
// A LastSync the stored job already has wins over Current's, since only the
// runner writes it and only into the stored job; Current is brought up to date.
SyncJob& store_current_as(const std::string& key);

}  // namespace corvane
