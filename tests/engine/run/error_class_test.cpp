/*
 * Pins how engine error texts become labels through error_type, how a label becomes an exit value,
 * and how most_common_error reduces a list of texts to one label. The tables fix the matching
 * rules. A missing text and an empty text both give ERR_NOTHING_REPORTED. When two rows match, the
 * earlier row's label wins. Matching is case sensitive. Host numbers must match exactly. A '.' in
 * a pattern stands for one character but never a line break.
 */
#include "engine/run/error_class.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/run/constants.hpp"

namespace tidewell {
namespace {

TEST(ErrorType, LabelsOfTheEngineTexts) {
  struct Case {
    std::optional<std::string> text;
    const char* label;
  } cases[] = {
      {std::nullopt, "ERR_NOTHING_REPORTED"},
      {"", "ERR_NOTHING_REPORTED"},
      {"Host1 failure: Error login on [imap.a] with user [u]", "ERR_AUTHENTICATION_FAILURE_USER1"},
      {"Host2 failure: Error login on [imap.b] with user [v]", "ERR_AUTHENTICATION_FAILURE_USER2"},
      {"Host1 failure: Can not go to tls encryption on host1", "ERR_EXIT_TLS_FAILURE"},
      {"Host2 failure: Can not go to tls encryption on host2", "ERR_EXIT_TLS_FAILURE"},
      {"- msg INBOX/17 could not be fetched", "ERR_Host1_FETCH"},
      {"could not append msg 4 (1.200 KB) to folder [INBOX]: BAD maximum message size exceeded",
       "ERR_APPEND_SIZE"},
      {"could not append msg 4 to [X]: NO Maximum size of appendable message has been exceeded",
       "ERR_APPEND_SIZE"},
      {"could not append msg 4 (1.200 KB) to folder [INBOX]: NO [OVERQUOTA] Quota exceeded", "ERR_OVERQUOTA"},
      {"could not append msg 4 to [X]: NO Quota limit will be exceeded", "ERR_OVERQUOTA"},
      {"Host2: folder is full: it is time to find a bigger place", "ERR_OVERQUOTA"},
      // A refusal over quota in the server's words, without the code.
      {"could not append msg 4 to [X]: NO Over quota", "ERR_OVERQUOTA"},
      {"could not append msg 4 to [X]: NO Mailbox quota exceeded", "ERR_OVERQUOTA"},
      {"could not append msg 4 to [X]: NO quota: exceeds the limit", "ERR_OVERQUOTA"},
      {"could not append msg 4 to [X]: NO virus found", "ERR_APPEND_VIRUS"},
      {"could not append msg 4 to [X]: NO [OVERQUOTA] virus", "ERR_OVERQUOTA"},  // earlier row wins
      {"could not append msg 4 to [X]: NO server down", "ERR_APPEND"},
      {"could not add flags to msg 4", "ERR_FLAGS"},
      {"BAD tag3 UID SEARCH: Unknown argument", "ERR_SEARCH"},
      // A host-2 search that failed is no host-1 fetch failure.
      {"Host2: messages of folder [INBOX] could not be searched: NO [SERVERBUG] failed; folder not copied in this run",
       "ERR_SEARCH"},
      {"Host2: Could not create folder [a/b]: NO denied", "ERR_CREATE"},
      {"Host1: Could not select: [Trash]", "ERR_SELECT"},
      {"Maximum bytes transferred reached, 2048 >= 1000, ending sync", "ERR_TRANSFER_EXCEEDED"},
      {"can not open imap connection on host1 [imap.a]", "ERR_CONNECTION_FAILURE_HOST1"},
      {"can not open imap connection on host2 [imap.b]", "ERR_CONNECTION_FAILURE_HOST2"},
      // Case matters, and "." is one character of a line only.
      {"Could not append msg 4 to [X]: NO", "ERR_UNCLASSIFIED"},
      {"could not APPEND msg 4 to [X]: NO", "ERR_UNCLASSIFIED"},
      {"could not append msg 4\nBAD maximum message size exceeded", "ERR_APPEND"},
      {"Host12 failure: Can not go to tls encryption on host1", "ERR_UNCLASSIFIED"},
      {"Host2: re-authentication failed after idle timeout", "ERR_UNCLASSIFIED"},
      // A reason that is not UTF-8 still lets ".*" cross it.
      {"could not append msg 4 to [\xe9t\xe9]: BAD maximum message size exceeded", "ERR_APPEND_SIZE"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_type(c.text), c.label) << c.text.value_or("<none>");
}

TEST(ErrorType, FetchFailureEndsWithItsOwnStatus) {
  // The text is labelled first, and then the label alone decides the exit value.
  EXPECT_EQ(exit_value_of_err_type(error_type("- msg INBOX/17 could not be fetched")), 115);
}

TEST(ErrorType, QuotaInWordsEndsAsOverQuota) {
  // The message shape differs from the table rows, with a folder-qualified msg id and no brackets,
  // yet the quota wording still ends as over quota.
  EXPECT_EQ(exit_value_of_err_type(error_type("could not append msg INBOX/3 (1.2 KB) to INBOX: NO Over quota")), 113);
}

// The label with the most texts wins, and a tie goes to the smaller label string. For {quota,
// fetch}, each label appears once and "ERR_Host1_FETCH" < "ERR_OVERQUOTA", whatever the input
// order. Unclassified texts count as a label, so three "other" texts beat one select. Empty texts
// behave like an empty list.
TEST(MostCommonError, MostFrequentLabelThenSmallestLabel) {
  const std::string append = "could not append msg 1 to [X]: NO why";
  const std::string create = "Host2: Could not create folder [a]";
  const std::string select = "Host1: Could not select: [a]";
  const std::string other = "something odd";
  const std::string fetch = "- msg INBOX/3 could not be fetched";
  // "OVERQUOTA" without brackets is still labelled ERR_OVERQUOTA. The tie-break cases below depend
  // on that.
  const std::string quota = "could not append msg 2 to [X]: NO OVERQUOTA";
  struct Case {
    std::vector<std::string> errors;
    const char* label;
  } cases[] = {
      {{}, "ERR_NOTHING_REPORTED"},
      {{append, create, append, create}, "ERR_APPEND"},
      {{create, create, append, create}, "ERR_CREATE"},
      {{select, other, other, other}, "ERR_UNCLASSIFIED"},
      {{quota, fetch}, "ERR_Host1_FETCH"},  // "H" sorts before "O"
      {{fetch, quota}, "ERR_Host1_FETCH"},
      {{select}, "ERR_SELECT"},
      {{"", ""}, "ERR_NOTHING_REPORTED"},
  };
  // Only the list size goes into the failure message, since the texts are named constants above.
  for (const auto& c : cases) EXPECT_EQ(most_common_error(c.errors), c.label) << c.errors.size();
}

}  // namespace
}  // namespace tidewell
