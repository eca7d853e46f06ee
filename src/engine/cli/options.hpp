#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tidewell {

using OptText = std::optional<std::string>;
using OptInt = std::optional<int64_t>;
using OptDecimal = std::optional<double>;
using OptTristate = std::optional<bool>;
using OptList = std::optional<std::vector<std::string>>;

// The options that come once per side, as references into one SyncOptions.
template <bool Const>
struct SideOptions {
  template <class T>
  using Ref = std::conditional_t<Const, const T&, T&>;

  Ref<OptText> host;
  Ref<OptInt> port;
  Ref<OptText> user;
  Ref<OptText> password;
  Ref<OptText> passfile;
  Ref<OptTristate> ssl;
  Ref<OptTristate> tls;
  Ref<bool> sslcheck;
  Ref<OptText> authmech;
  Ref<OptText> authuser;
  Ref<bool> proxyauth;
  Ref<OptText> domain;
  Ref<OptText> oauthdirect;
  Ref<OptText> oauthaccesstoken;
  Ref<OptText> oauthrefreshcmd;
  Ref<OptDecimal> timeout;
  Ref<bool> compress;
  Ref<bool> debugimap;
};

// The parsed command line: one field per option destination. A
// default-constructed record holds the defaults of the option table
// (option_parser.hpp), which is the one place they are written down.
struct SyncOptions {
  SyncOptions();

  // Credentials
  OptText host1;
  OptInt port1;
  OptText user1;
  OptText password1;
  OptText passfile1;
  OptText host2;
  OptInt port2;
  OptText user2;
  OptText password2;
  OptText passfile2;
  bool showpasswords{};

  // Encryption
  OptTristate ssl1;
  OptTristate ssl2;
  OptTristate tls1;
  OptTristate tls2;
  OptInt debugssl;
  bool sslcheck1{};
  bool sslcheck2{};

  // Authentication
  OptText authmech1;
  OptText authmech2;
  OptText authuser1;
  OptText authuser2;
  bool proxyauth1{};
  bool proxyauth2{};
  OptText domain1;
  OptText domain2;
  OptText oauthdirect1;
  OptText oauthdirect2;
  OptText oauthaccesstoken1;
  OptText oauthaccesstoken2;
  OptText oauthrefreshcmd1;
  OptText oauthrefreshcmd2;

  // Folders
  OptList folder;
  OptList folderrec;
  OptList folderfirst;
  OptList folderlast;
  OptList include;
  OptList exclude;
  bool noexclude{};
  OptList f1f2;
  OptTristate automap;
  OptText subfolder1;
  OptText subfolder2;
  bool force_folders{};
  bool force_folders2{};
  bool subscribed{};
  bool subscribe{};
  bool subscribeall{};
  OptText sep1;
  OptText sep2;
  OptText prefix1;
  OptText prefix2;
  OptList regextrans2;
  bool skipemptyfolders{};
  bool nomixfolders{};
  bool checkfoldersexist{};

  // Folder sizes
  bool foldersizes{};
  bool foldersizesatend{};
  bool justfoldersizes{};

  // Messages
  OptList skipmess;
  OptList regexmess;
  OptList pipemess;
  OptTristate disarmreadreceipts;
  OptInt truncmess;
  bool addheader{};
  bool nodry1{};
  OptInt maxlinelength;

  // Flags
  OptList regexflag;
  bool resyncflags{};
  bool filterbuggyflags{};
  bool flagscase{};
  bool filterflags{};

  // Deletions
  bool delete1{};
  bool expunge1{};
  bool delete1emptyfolders{};
  bool delete2{};
  bool delete2duplicates{};
  bool delete2folders{};
  OptText delete2foldersonly;
  OptText delete2foldersbutnot;
  bool expunge2{};
  bool nouidexpunge2{};

  // Dates
  bool syncinternaldates{};
  OptTristate idatefromheader;

  // Message selection
  OptInt maxsize;
  OptInt minsize;
  OptDecimal maxage;
  OptDecimal minage;
  OptText search;
  OptText search1;
  OptText search2;
  OptList useheader;
  bool syncduplicates{};
  bool skipcrossduplicates{};
  bool debugcrossduplicates{};
  bool skipsize{};
  bool usecache{};
  bool useuid{};

  // Server presets
  bool gmail1{};
  bool gmail2{};
  bool office1{};
  bool office2{};
  bool exchange1{};
  bool exchange2{};
  bool domino1{};
  bool domino2{};

  // Behaviour
  OptDecimal timeout;
  OptDecimal timeout1;
  OptDecimal timeout2;
  bool keepalive1{};
  bool keepalive2{};
  OptDecimal maxmessagespersecond;
  OptInt maxbytespersecond;
  OptInt maxbytesafter;
  OptDecimal maxsleep;
  OptInt exitwhenover;
  bool fixslash2{};
  bool fixInboxINBOX{};
  bool allowsizemismatch{};
  bool syncacls{};
  bool compress{};
  bool compress1{};
  bool compress2{};

  // Debugging
  bool debug{};
  bool debugfolders{};
  bool debugcontent{};
  bool debugflags{};
  bool debugimap{};
  bool debugimap1{};
  bool debugimap2{};
  bool debugmemory{};
  OptInt errorsmax;

  // Logging
  OptTristate log;
  OptText logfile;
  OptText logdir;

  // Temp / PID
  OptText tmpdir;
  OptText pidfile;
  bool pidfilelocking{};

  // Miscellaneous
  bool dry{};
  bool justfolders{};
  bool justlogin{};
  bool justconnect{};
  bool emailreport1{};
  bool emailreport2{};
  bool version{};
  bool releasecheck{};
  bool noid{};

  // Built by post_process_args from f1f2: host-1 folder -> host-2 folder.
  std::map<std::string, std::string> f1f2_map;

  // The options of one side, 1 or 2: side(2).host is host2. Throws
  // std::invalid_argument for any other side.
  SideOptions<false> side(int n);
  SideOptions<true> side(int n) const;
};

// True when an option holds something: text or a list that is not empty, a
// number other than 0.
template <class T>
bool given(const std::optional<T>& v) {
  if (!v) return false;
  if constexpr (std::is_arithmetic_v<T>) {
    return *v != 0;
  } else {
    return !v->empty();
  }
}

// Derives f1f2_map, makes --force-folders act as --force-folders2 and puts
// the fixed buggy-flags and read-receipt rules before the user's rules.
// Changes the record in place and returns it; never fails.
SyncOptions& post_process_args(SyncOptions& options);

// The rule that removes flags some servers refuse, put first in regexflag
// by --filterbuggyflags.
extern const char* const BUGGY_FLAGS_RULE;
// The rule that disarms a Disposition-Notification-To header line, put
// first in regexmess by --disarmreadreceipts.
extern const char* const READ_RECEIPT_RULE;

}  // namespace tidewell
