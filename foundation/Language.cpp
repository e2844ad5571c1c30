/*
 * Turns a numeric error code into its fixed English text. The texts sit in one constant table
 * ordered by falling code. Two compile-time checks guard its length and order, because the lookup
 * is a binary search that relies on the order. A code without a row gives an empty string. Nothing
 * here changes at run time, so calls from several threads need no lock.
 */
#include "Language.h"

#include <algorithm>
#include <iterator>

namespace {

// Text points to a string literal, which lives as long as the program, so a row owns nothing and
// the whole table can be constexpr.
struct TErrorText {
  int Code;
  const char* Text;
};

// Sorted by falling code for the binary search below.
constexpr TErrorText ErrorTexts[] = {
    {ErrConnectionTimedOut, "Connection Timed out"},
    {ErrNoReplyFromServer,
     "No reply from server\r\nMaybe the server is offline\r\nor maybe Voxmantle is not running on it"},
    {ErrWrongServerPassword, "Wrong Password"},
    {ErrServerFull, "Server is full"},
    {ErrUnresolvableHost, "Unable to resolve hostname to ip number"},
    {ErrPortClosed, "Port on the server is closed"},
    {ErrBadResponse, "Got a bad response from the server"},
    {ErrNoAnonymousLogin, "This server does not allow anonymous login's"},
    {ErrClientVersionUnsupported, "Server does not support this client version"},
    {ErrServerVersionUnsupported, "This Client does not support the server version"},
    {ErrConnectionReset, "Connection reset by peer.\r\nMaybe there is no server running"},
    {ErrBadLogin, "Bad Login (name and/or password wrong)"},
    {ErrIPBanned, "Unable to login. Your IP has been banned."},
    {ErrAlreadyLoggedIn, "This user is already logged in on the server"},
    {ErrInternal, "Undefined internal error"},
    {ErrPlayerIdNotFound, "Playerid does not exist"},
    {ErrLoginNameNotFound, "loginName does not exist"},
    {ErrChannelIdNotFound, "ChannelId does not exist"},
    {ErrParentChannelNotFound, "Parent channel does not exist"},
    {ErrInvalidCodec, "Invalid Codec"},
    {ErrCodecNotSupported, "Codec not supported"},
    {ErrPlayerNotConnected, "Player is not connected"},
    {ErrBadArgument, "Bad argument"},
    {ErrCodecDisabled, "Codec is disabled"},
    {ErrChannelNotEmpty, "Channel is not empty"},
    {ErrChannelPasswordProtected, "Channel is password protected"},
    {ErrWrongChannelPassword, "Wrong password"},
    {ErrChannelCodecUnsupported, "Channel uses an unsupported codec"},
    {ErrChannelFull, "Maximum players reached for this channel"},
    {ErrChannelExists, "Channel already exists"},
    {ErrChannelNotHierarchical, "Channel is not hierarchical"},
    {ErrNicknameInUse, "Nickname already in use"},
    {ErrDefaultChannelNotDeletable, "Default channel cannot be deleted"},
    {ErrSubchannelsPresent, "Cant remove flag, subchannels are still present"},
    {ErrAlreadyChannelMember, "Allready member of channel"},
    {ErrSubchannelPassword, "Subchannels cannot have a password"},
    {ErrSubchannelLimit, "Subchannel limit reached"},
    {ErrUnmoderatedChannel, "Command not valid in unmoderated channels"},
    {ErrAlreadyHasPrivilege, "Already has this privilege"},
    {ErrRegisterNotAllowed, "Not allowed to register"},
    {ErrLoginNameInUse, "Loginname already in use"},
    {ErrBadUserPassword, "Bad user password"},
    {ErrAlreadyRegistered, "Already registered"},
    {ErrNeedServerAdmin, "Need server admin rights to complete operation"},
    {ErrNeedChannelAdmin, "Need Channel admin rights to complete operation"},
    {ErrNeedOpToGrantVoice, "Need to be a channel operator to grant voice"},
    {ErrNeedOpToGrantOp, "Need to be a channel operator to grant op"},
    {ErrNeedOpToDevoice, "Need to be a channel operator to devoice"},
    {ErrNeedOpToDeop, "Need to be a channel operator to deop"},
    {ErrNeedAdminOrOp, "Need server admin, channel admin or channel operator rights to complete operation"},
    {ErrNeedServerOrChannelAdmin, "Need server admin or channel admin rights to complete operation"},
    {ErrInsufficientRights, "Insufficient permission rights!"},
    {ErrAlreadyServerAdmin, "Already server admin"},
    {ErrAlreadyChannelAdmin, "Already channel admin"},
    {ErrAlreadyChannelOp, "Already channel operator"},
    {ErrAlreadyChannelVoice, "Already channel voice"},
    {ErrAlreadyMayRegister, "Already is allowed to register"},
    {ErrNotServerAdmin, "Not a server admin"},
    {ErrNotChannelAdmin, "Not a channel admin"},
    {ErrNotChannelOp, "Not a channel operator"},
    {ErrNoChannelVoice, "Hasn't got channel voice"},
    {ErrMayNotRegister, "Is not allowed to register"},
    {ErrNotRegistered, "Is not registered"},
    {ErrInheritedRights, "Cant revoke inherited rights"},
    {ErrMaxRecordCount, "Maximum Recordcount reached"},
    {ErrServerBlacklisted, "Server is blacklisted (banned)"},
};
// Adding a row means raising this count too. The check notices a row lost or added by accident,
// but not a code of Language.h that has no row, such as ErrParentIsSubchannel (-122).
static_assert(std::size(ErrorTexts) == 66);
// The codes are negative, so falling order runs from -10 down to -2000. A row in the wrong place
// could make the search miss codes that are listed, so it stops the build instead. Two neighbours
// with the same code would pass, and the lookup would return the first.
static_assert(std::is_sorted(std::begin(ErrorTexts), std::end(ErrorTexts),
                             [](const TErrorText& A, const TErrorText& B) { return A.Code > B.Code; }));

}  // namespace

std::string GetErrorText(int Code) {
  // The comparison is reversed to suit the falling order: rows with a greater code are skipped, so
  // It stops at the first row whose code is equal to or below the wanted one.
  const auto* It = std::lower_bound(std::begin(ErrorTexts), std::end(ErrorTexts), Code,
                                    [](const TErrorText& Entry, int Value) { return Entry.Code > Value; });
  // The search yields a position for unlisted codes too, so the code is compared again: -122 stops
  // at the row of -130 and gives the empty text. A code below -2000 reaches the end, which has to
  // be tested first because it cannot be dereferenced.
  return It != std::end(ErrorTexts) && It->Code == Code ? It->Text : "";
}
