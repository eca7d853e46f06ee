/*
 * Gives the behaviour of job values, the advanced-option table and the shared job state. JobValue
 * renders itself as a truth value or as argument text. _sync_fields_to_current and
 * _load_entry_to_fields_and_current copy credentials between the window's fields and Current, and
 * each leaves a side alone while its field map is empty. store_current_as copies Current into
 * accounts, first bringing in the stored job's LastSync so that this value is not lost.
 */
#include "frontend/jobs/job.hpp"

#include <cmath>
#include <cstdio>

#include "util/text.hpp"

namespace corvane {

namespace {

// Shortest text that reads back as the same double.
std::string real_text(double d) {
  // Spelled out because "%g" would print "nan" or "inf".
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  char buf[40];
  // Tries more digits until the text reads back equal, and 17 significant digits always round-trip
  // a double; 0.1 stops at precision 1, while 2.5 needs precision 2 because "2" reads back wrong.
  for (int prec = 1; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  std::string s = buf;
  // Whole reals get ".0", so 3.0 prints as "3.0" and stays apart from the integer 3; texts with a
  // point or an exponent, such as "1e+20", are kept.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

bool JobValue::truthy() const {
  struct {
    bool operator()(std::nullptr_t) const { return false; }
    bool operator()(bool b) const { return b; }
    bool operator()(std::int64_t i) const { return i != 0; }
    bool operator()(double d) const { return d != 0; }
    bool operator()(const std::string& s) const { return !s.empty(); }
    // "[]" and "{}" are compared as exact texts.
    bool operator()(const Raw& r) const { return r.json != "[]" && r.json != "{}" && !r.json.empty(); }
  } visit;
  return std::visit(visit, v);
}

std::string JobValue::to_text() const {
  struct {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return real_text(d); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const Raw& r) const { return r.json; }
  } visit;
  return std::visit(visit, v);
}

std::string job_text(const SyncJob& job, const std::string& key) {
  const JobValue* v = job.find(key);
  if (!v || !v->is_text()) return "";
  return std::get<std::string>(v->v);
}

const std::vector<AdvOption> ADV_OPTS = {
    {"port1", "int", "Custom IMAP Port", "src"},
    {"exclude", "str", "Skip folders matching this regular expression (e.g. Drafts|Spam)", "src"},
    {"skipmess", "str", "Skip messages matching this regex", "src"},
    {"subfolder1", "str", "Sync only this folder to the root hierarchy of destination account", "src"},
    {"maxsize", "int", "Skip messages larger than this many bytes", "src"},
    {"minsize", "int", "Skip messages smaller than this many bytes", "src"},
    {"maxage", "int", "Skip messages older than this many days", "src"},
    {"minage", "int", "Skip messages newer than this many days", "src"},
    {"timeout1", "int", "Connection timeout in seconds (default 120, 0 = no timeout)", "src"},
    {"emailreport1", "bool", "Place final email report in source INBOX", "src"},
    {"skipemptyfolders", "bool", "Don't copy empty folders", "src"},
    {"delete1", "bool", "Delete messages on source after successful transfer", "src"},
    {"noexpungeaftereach", "bool",
     "Don't expunge after individual deletion, only at beginning/end of folder sync", "src"},
    {"expunge1", "bool", "Expunge messages on source before syncing a folder", "src"},
    {"delete1emptyfolders", "bool", "Delete empty folders on source account (INBOX excepted)", "src"},
    {"compression1", "bool", "Enable compression on source account server", "src"},
    {"nokeepalive1", "bool", "No KEEPALIVE", "src"},
    {"exchange1", "bool", "Add useful presets for Exchange Server", "src"},
    {"port2", "int", "Custom IMAP Port", "dst"},
    {"subfolder2", "str", "Sync everything to this sub-folder", "dst"},
    {"timeout2", "int", "Connection timeout in seconds (default 120, 0 = no timeout)", "dst"},
    {"emailreport2", "bool", "Place final email report in destination INBOX", "dst"},
    {"subscribed", "bool", "Only transfer subscribed folders", "dst"},
    {"subscribeall", "bool", "Subscribe to all transferred folders even if not subscribed on source", "dst"},
    {"force-folders", "bool", "Create subfolders under INBOX instead of labels for gmail/outlook", "dst"},
    {"delete2folders", "bool", "Delete folders that don't exist in source account", "dst"},
    {"delete2", "bool", "Delete messages that don't exist in source account", "dst"},
    {"delete2duplicates", "bool", "Delete duplicate messages in destination account", "dst"},
    {"noexpunge2", "bool", "Do not expunge messages on destination account", "dst"},
    {"idatefromheader", "bool", "Use Date: header for internal date rather than source's internal date", "dst"},
    {"syncduplicates", "bool", "Sync everything, including duplicates", "dst"},
    {"compression2", "bool", "Enable compression on destination account server", "dst"},
    {"nokeepalive2", "bool", "No KEEPALIVE", "dst"},
    {"exchange2", "bool", "Add useful presets for Exchange Server", "dst"},
    {"extra", "str", "Custom tidewell options", "generic"},
    {"maxbytespersecond", "int", "Max bytes per second", "generic"},
    {"retries", "int", "On OAuth2 timeouts, retry this many times (0 for endless, default 3)", "generic"},
    {"compression", "bool", "Enable compression on both servers", "generic"},
    {"showpasswords", "bool", "Show passwords in logs/output", "generic"},
    {"automap", "bool", "Guess folder mapping (Sent, Junk, Drafts, All, Archive, Flagged)", "generic"},
    {"nolog", "bool", "Don't create log file for this job", "generic"},
    {"nofoldersizes", "bool", "Don't calculate folder sizes at beginning of sync", "generic"},
    {"nofoldersizesatend", "bool", "Don't calculate folder sizes at end of sync", "generic"},
    {"usecache", "bool", "Use cache to speed up next sync", "generic"},
    {"debug", "bool", "Show debugging info", "generic"},
};

const std::vector<std::string> TIDEWELL_EXCLUDED_KEYS = {"extra", "retries", "LastSync"};
const std::vector<std::string> UNSENT_KEYS = {"noexpungeaftereach"};
const std::string NEW_JOB_SENTINEL = "-- New Sync Job --";
const std::string APP_NAME_DISPLAY = "Corvane";

SyncJob Current;
Accounts accounts;
std::map<std::string, TextField*> _cred1_fields;
std::map<std::string, TextField*> _cred2_fields;

namespace {

std::string field_text(const std::map<std::string, TextField*>& fields, const std::string& key) {
  auto it = fields.find(key);
  // A missing key or a null field pointer reads as "".
  return it != fields.end() && it->second ? it->second->get_value() : "";
}

void set_field(const std::map<std::string, TextField*>& fields, const std::string& key, const std::string& text) {
  auto it = fields.find(key);
  if (it != fields.end() && it->second) it->second->set_value(text);
}

// What a field shows of a job value; absent and null show nothing.
std::string shown_text(const SyncJob& job, const std::string& key) {
  const JobValue* v = job.find(key);
  return v && !v->is_null() ? v->to_text() : "";
}

}  // namespace

void _sync_fields_to_current() {
  if (!_cred1_fields.empty()) {
    // Users and hosts are trimmed but passwords are not, so blanks at the ends of a password are
    // kept.
    Current.set("user", std::string(util::trim_ascii(field_text(_cred1_fields, "user"))));
    Current.set("password", field_text(_cred1_fields, "password"));
    Current.set("host", std::string(util::trim_ascii(field_text(_cred1_fields, "host"))));
  }
  if (!_cred2_fields.empty()) {
    Current.set("user2", std::string(util::trim_ascii(field_text(_cred2_fields, "user2"))));
    Current.set("password2", field_text(_cred2_fields, "password2"));
    Current.set("host2", std::string(util::trim_ascii(field_text(_cred2_fields, "host2"))));
  }
}

void _load_entry_to_fields_and_current(const SyncJob& entry) {
  if (!_cred1_fields.empty()) {
    // Absent and null values clear the field; other non-text values show their text, so a user
    // stored as 42 shows "42".
    for (const char* k : {"user", "password", "host"}) set_field(_cred1_fields, k, shown_text(entry, k));
  }
  if (!_cred2_fields.empty()) {
    for (const char* k : {"user2", "password2", "host2"}) set_field(_cred2_fields, k, shown_text(entry, k));
  }
  SyncJob copy = entry;  // entry may be Current itself
  Current = std::move(copy);
}

SyncJob& store_current_as(const std::string& key) {
  std::optional<JobValue> kept;
  // Example: if the stored job has LastSync X, Current gets X; if the stored job has none,
  // Current's own LastSync, if any, is stored.
  if (const SyncJob* old = accounts.find(key))
    if (const JobValue* ls = old->find("LastSync")) kept = *ls;
  if (kept) Current.set("LastSync", *kept);
  // A new key is appended at the end of the list, and an existing key keeps its place; the
  // returned reference points into the map's vector, so it stays valid only until accounts gains
  // another key.
  SyncJob& stored = accounts[key];
  stored = Current;
  return stored;
}

}  // namespace corvane
