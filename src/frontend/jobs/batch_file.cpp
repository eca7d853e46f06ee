#include "frontend/jobs/batch_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <type_traits>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane {
namespace {

using nlohmann::ordered_json;

bool is_credential_key(const std::string& key) {
  static const char* const kKeys[] = {"user", "password", "host", "oauth", "user2", "password2", "host2", "oauth2"};
  for (const char* k : kKeys) {
    if (key == k) return true;
  }
  return false;
}

// Offset of the first byte that is not part of well-formed UTF-8, or npos.
size_t invalid_utf8_at(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    unsigned min = 0;
    unsigned cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, min = 0x10000, cp = c & 0x07;
    } else {
      return i;
    }
    if (i + len > s.size()) return i;
    for (size_t k = 1; k < len; ++k) {
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
    i += len;
  }
  return std::string_view::npos;
}

void refuse_nul(const std::string& text, const std::string& where) {
  if (text.find('\0') != std::string::npos) {
    throw BatchFileError(where + " holds a NUL character");
  }
}

// Also the texts nested in a hand-edited array or object value; a loop, not
// recursion, so no file can exhaust the stack.
void refuse_nul_within(const ordered_json& value, const std::string& where) {
  std::vector<const ordered_json*> pending{&value};
  while (!pending.empty()) {
    const ordered_json* v = pending.back();
    pending.pop_back();
    if (v->is_string()) {
      refuse_nul(v->get_ref<const std::string&>(), where);
    } else if (v->is_object()) {
      for (const auto& item : v->items()) {
        refuse_nul(item.key(), where);
        pending.push_back(&item.value());
      }
    } else if (v->is_array()) {
      for (const auto& element : *v) pending.push_back(&element);
    }
  }
}

// Brackets nest at most this deep in a batch file: the list, a job, and a
// hand-edited array or object as an option's value.
constexpr int kMaxNesting = 3;

// Offset of the first bracket nested deeper than kMaxNesting, or npos. Run
// before parsing: the JSON library copies, compares and writes values
// recursively, so a deeply nested file must never become a value.
size_t too_deep_at(std::string_view s) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxNesting) return i;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return std::string_view::npos;
}

// A whole number that fits the job record's integers.
bool fits_whole(const ordered_json& value) {
  return value.is_number_integer() &&
         (!value.is_number_unsigned() || value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX));
}

// nlohmann's messages begin with "[json.exception.parse_error.101] ".
std::string without_exception_tag(const std::string& what) {
  if (!what.empty() && what[0] == '[') {
    const size_t end = what.find("] ");
    if (end != std::string::npos) return what.substr(end + 2);
  }
  return what;
}

std::string errno_text(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

std::string batch_file_text(const ordered_json& list) {
  // ensure_ascii escapes everything above U+007E with lower-case hex, and
  // U+007F too; strict error handling refuses invalid UTF-8 instead of
  // writing a damaged file.
  return list.dump(2, ' ', true, ordered_json::error_handler_t::strict);
}

ordered_json parse_batch_file(std::string_view bytes) {
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    throw BatchFileError("the file begins with a byte-order mark; save it as UTF-8 without one");
  }
  const size_t bad = invalid_utf8_at(bytes);
  if (bad != std::string_view::npos) {
    throw BatchFileError("the file is not valid UTF-8 (byte " + std::to_string(bad) + ")");
  }
  const size_t deep = too_deep_at(bytes);
  if (deep != std::string_view::npos) {
    throw BatchFileError("the file nests brackets more than " + std::to_string(kMaxNesting) +
                         " levels deep (byte " + std::to_string(deep) +
                         "); a batch file holds jobs whose options are texts, numbers or true/false");
  }
  ordered_json doc;
  try {
    doc = ordered_json::parse(bytes.begin(), bytes.end());
  } catch (const ordered_json::exception& e) {
    throw BatchFileError("the file is not valid JSON: " + without_exception_tag(e.what()));
  }
  if (!doc.is_object()) {
    throw BatchFileError(std::string("the file holds a JSON ") + doc.type_name() +
                         ", not an object of jobs");
  }
  for (const auto& [key, job] : doc.items()) {
    refuse_nul(key, "a job name");
    const std::string job_name = "job \"" + key + "\"";
    if (!job.is_object()) {
      throw BatchFileError(job_name + " is a JSON " + job.type_name() + ", not an object");
    }
    for (const auto& [field, value] : job.items()) {
      refuse_nul(field, "a key of " + job_name);
      const std::string where = job_name + " key \"" + field + "\"";
      if (!value.is_string() && is_credential_key(field)) {
        throw BatchFileError(where + " must be a text, not a JSON " + value.type_name());
      }
      // Any other value is taken as it stands: command building and the
      // retry limit read nulls, reals and the rest in their own way.
      refuse_nul_within(value, where);
    }
  }
  return doc;
}

ordered_json accounts_to_json(const Accounts& list) {
  ordered_json doc = ordered_json::object();
  for (const auto& [key, job] : list) {
    ordered_json j = ordered_json::object();
    for (const auto& member : job) {
      // Not a structured binding: clang before 16 refuses one captured by a lambda.
      const std::string& field = member.first;
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, JobValue::Raw>) {
              j[field] = ordered_json::parse(v.json);
            } else {
              j[field] = v;
            }
          },
          member.second.v);
    }
    doc[key] = std::move(j);
  }
  return doc;
}

Accounts accounts_from_json(const ordered_json& doc) {
  Accounts list;
  for (const auto& [key, j] : doc.items()) {
    SyncJob& job = list[key];
    for (const auto& [field, value] : j.items()) {
      if (value.is_string()) {
        job.set(field, value.get<std::string>());
      } else if (value.is_boolean()) {
        job.set(field, value.get<bool>());
      } else if (fits_whole(value)) {
        job.set(field, value.get<std::int64_t>());
      } else if (value.is_null()) {
        job.set(field, nullptr);
      } else if (value.is_number_float()) {
        job.set(field, value.get<double>());
      } else {
        // Arrays, objects and integers beyond 64 bits: kept as written.
        job.set(field, JobValue::Raw{value.dump()});
      }
    }
  }
  return list;
}

std::string save_text(const Accounts& list) { return batch_file_text(accounts_to_json(list)); }

Accounts load_accounts(std::string_view bytes) { return accounts_from_json(parse_batch_file(bytes)); }

std::string batch_file_path(const std::string& chosen) {
  std::string lower = chosen;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower.size() >= 5 && lower.compare(lower.size() - 5, 5, ".json") == 0) return chosen;
  return chosen + ".json";
}

std::optional<std::string> replace_question(const std::string& chosen) {
  const std::string path = batch_file_path(chosen);
  if (path == chosen) return std::nullopt;
  struct stat st {};
  // lstat: a link there, even a dangling one, is what the rename replaces.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return "A file named \"" + path + "\" already exists.\nDo you want to replace it?";
}

void write_batch_file(const std::string& path, const std::string& text) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  std::string tmpl = dir + "/.corvane-batch-XXXXXX";
  // mkstemp makes the file 0600: the batch holds passwords.
  const int fd = mkstemp(tmpl.data());
  if (fd < 0) throw BatchFileError(errno_text("cannot create a file in", dir));
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string msg = errno_text("cannot write", path);
      ::close(fd);
      ::unlink(tmpl.c_str());
      throw BatchFileError(msg);
    }
    done += static_cast<size_t>(n);
  }
  const bool synced = ::fsync(fd) == 0;
  std::string msg = synced ? "" : errno_text("cannot write", path);
  if (::close(fd) != 0 && synced) msg = errno_text("cannot write", path);
  if (!msg.empty()) {
    ::unlink(tmpl.c_str());
    throw BatchFileError(msg);
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    const std::string msg = errno_text("cannot replace", path);
    ::unlink(tmpl.c_str());
    throw BatchFileError(msg);
  }
}

std::string read_batch_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw BatchFileError(errno_text("cannot open", path));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) throw BatchFileError(errno_text("cannot read", path));
  return out.str();
}

}  // namespace corvane
