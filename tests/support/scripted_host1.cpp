/*
 * Builds IMAP answers, scripts and runs for tests in which the tidewell program talks to a
 * FakeImapServer. Messages made by scripted_mail become FETCH answers for facts or bodies. listed
 * and opened add the LOGIN, LIST, LSUB, NAMESPACE, SELECT and SEARCH exchanges to a Script.
 * run_into starts the program against a local port with a private HOME. expect_ended_in_order then
 * checks that the run and the server ended normally.
 */
#include "support/scripted_host1.hpp"

#include <gtest/gtest.h>

namespace tidewell::testing {

std::string scripted_mail(const std::string& id, const std::string& body) {
  return "Message-ID: <" + id + "@example.org>\r\nSubject: " + id + "\r\n\r\nbody " + id + "\r\n" + body;
}

// An IMAP literal: the byte count in braces, CRLF, then the bytes, so "abc" becomes "{3}\r\nabc".
std::string literal(const std::string& bytes) { return "{" + std::to_string(bytes.size()) + "}\r\n" + bytes; }

std::string facts_answer(const std::vector<Scripted>& msgs) {
  std::string out;
  for (const Scripted& m : msgs) {
    // The header block is the raw text before "\r\nSubject:" plus a blank line; for scripted_mail
    // that leaves only the Message-ID line. Without a Subject line, find gives npos and the whole
    // raw text is kept.
    const std::string header = m.raw.substr(0, m.raw.find("\r\nSubject:")) + "\r\n\r\n";
    // A non-empty stated_size replaces the real byte count, so a test can announce a wrong size.
    const std::string size = m.stated_size.empty() ? std::to_string(m.raw.size()) : m.stated_size;
    out += "* " + std::to_string(m.seq) + " FETCH (UID " + m.uid_written() + " RFC822.SIZE " + size +
           " FLAGS () INTERNALDATE \"01-Jan-2024 10:00:00 +0000\" BODY[HEADER.FIELDS (MESSAGE-ID RECEIVED)] " +
           literal(header) + ")\r\n";
  }
  return out + "{tag} OK fetched\r\n";
}

std::string bodies_answer(const std::vector<Scripted>& msgs) {
  std::string out;
  for (const Scripted& m : msgs)
    out += "* " + std::to_string(m.seq) + " FETCH (UID " + m.uid_written() + " BODY[] " + literal(m.raw) + ")\r\n";
  return out + "{tag} OK fetched\r\n";
}

// Every folder is listed with "/" as separator and no attributes. Only side 1 also answers LSUB,
// in the three forms the program may send.
Script listed(const std::vector<std::string>& folders, int side) {
  std::vector<std::string> list, lsub;
  for (const std::string& f : folders) {
    list.push_back("* LIST () \"/\" " + f);
    lsub.push_back("* LSUB () \"/\" " + f);
  }
  list.push_back("{tag} OK done");
  lsub.push_back("{tag} OK done");
  Script s;
  s.greet("* OK [CAPABILITY IMAP4rev1] ready")
      .on("{tag} LOGIN {*}", {"{tag} OK logged in"})
      .on("{tag} LIST \"\" *", list)
      .on("{tag} LIST \"\" %", list)
      .on("{tag} NAMESPACE", {"* NAMESPACE ((\"\" \"/\")) NIL NIL", "{tag} OK"});
  if (side == 1) s.on("{tag} LSUB \"\" *", lsub).on("{tag} LSUB \"\" \"*\"", lsub).on("{tag} LSUB \"\" %", lsub);
  return s;
}

Script& opened(Script& s, const std::string& folder, std::size_t exists, const std::string& uids) {
  // An empty uids string yields a bare "* SEARCH", an empty folder.
  return s.on("{tag} SELECT \"" + folder + "\"", {"* " + std::to_string(exists) + " EXISTS", "{tag} OK [READ-WRITE] selected"})
      .on("{tag} UID SEARCH ALL", {uids.empty() ? "* SEARCH" : "* SEARCH " + uids, "{tag} OK searched"});
}

void expect_ended_in_order(FakeImapServer& server, const ProcessResult& r) {
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("Exiting with return value "), std::string::npos) << r.out;
  EXPECT_TRUE(server.wait()) << r.out;
  // The failures and the received lines are only read after server.wait() returned.
  EXPECT_EQ(server.failures(), std::vector<std::string>{}) << r.out << r.err;
  const std::vector<std::string> sent = server.received();
  // ASSERT_FALSE leaves this function at once, so back() is never taken on an empty list.
  ASSERT_FALSE(sent.empty());
  EXPECT_NE(sent.back().find("LOGOUT"), std::string::npos) << sent.back();
}

std::vector<std::string> received_with(const FakeImapServer& server, const std::string& needle) {
  std::vector<std::string> out;
  for (const std::string& line : server.received())
    if (line.find(needle) != std::string::npos) out.push_back(line);
  return out;
}

ProcessOptions private_home(const std::string& tag) {
  const std::string home = make_temp_dir(tag);
  ProcessOptions opts;
  opts.set_env["HOME"] = home;
  opts.cwd = home;
  // The password variables are removed so that a value in the caller's environment cannot reach
  // the run.
  opts.unset_env = {"TIDEWELL_PASSWORD1", "TIDEWELL_PASSWORD2"};
  return opts;
}

ProcessResult run_into(int port1, const Account& to, const std::vector<std::string>& extra) {
  std::vector<std::string> argv{tidewell_bin(), "--host1", "127.0.0.1", "--port1", std::to_string(port1),
                                "--user1",      "alice",  "--password1", "pw", "--nolog", "--nofoldersizes",
                                "--nofoldersizesatend"};
  // The side 2 arguments come from side_args, and extra goes last so a test can add to them.
  for (const std::string& w : side_args(2, to)) argv.push_back(w);
  argv.insert(argv.end(), extra.begin(), extra.end());
  return run_process(argv, private_home("tw-into"));
}

}  // namespace tidewell::testing
