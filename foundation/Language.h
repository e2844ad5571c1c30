#pragma once
// Error codes reported to clients, query and web users, and their fixed English texts.
#include <string>

// Connection and login
constexpr int ErrConnectionTimedOut = -10;
constexpr int ErrNoReplyFromServer = -11;
constexpr int ErrWrongServerPassword = -12;
constexpr int ErrServerFull = -13;
constexpr int ErrUnresolvableHost = -14;
constexpr int ErrPortClosed = -15;
constexpr int ErrBadResponse = -16;
constexpr int ErrNoAnonymousLogin = -17;
constexpr int ErrClientVersionUnsupported = -18;
constexpr int ErrServerVersionUnsupported = -19;
constexpr int ErrConnectionReset = -20;
constexpr int ErrBadLogin = -21;
constexpr int ErrIPBanned = -22;
constexpr int ErrAlreadyLoggedIn = -23;
// Internal
constexpr int ErrInternal = -50;
// Objects and arguments
constexpr int ErrPlayerIdNotFound = -100;
constexpr int ErrLoginNameNotFound = -101;
constexpr int ErrChannelIdNotFound = -102;
constexpr int ErrParentChannelNotFound = -103;
constexpr int ErrInvalidCodec = -104;
constexpr int ErrCodecNotSupported = -105;
constexpr int ErrPlayerNotConnected = -106;
constexpr int ErrBadArgument = -107;
constexpr int ErrCodecDisabled = -108;
constexpr int ErrChannelNotEmpty = -109;
constexpr int ErrChannelPasswordProtected = -110;
constexpr int ErrWrongChannelPassword = -111;
constexpr int ErrChannelCodecUnsupported = -112;
constexpr int ErrChannelFull = -113;
constexpr int ErrChannelExists = -114;
constexpr int ErrChannelNotHierarchical = -115;
constexpr int ErrNicknameInUse = -116;
constexpr int ErrDefaultChannelNotDeletable = -117;
constexpr int ErrSubchannelsPresent = -118;
constexpr int ErrAlreadyChannelMember = -119;
constexpr int ErrSubchannelPassword = -120;
constexpr int ErrSubchannelLimit = -121;
// Codes without a text: a parent that is itself a subchannel, and a subchannel whose flags were
// to change on their own (they follow the parent's) or that cannot take a setting of its own.
constexpr int ErrParentIsSubchannel = -122;
constexpr int ErrSubchannelOwnSetting = -123;
constexpr int ErrUnmoderatedChannel = -130;
constexpr int ErrAlreadyHasPrivilege = -131;
constexpr int ErrRegisterNotAllowed = -140;
constexpr int ErrLoginNameInUse = -141;
constexpr int ErrBadUserPassword = -142;
constexpr int ErrAlreadyRegistered = -143;
// Rights
constexpr int ErrNeedServerAdmin = -1000;
constexpr int ErrNeedChannelAdmin = -1001;
constexpr int ErrNeedOpToGrantVoice = -1003;
constexpr int ErrNeedOpToGrantOp = -1004;
constexpr int ErrNeedOpToDevoice = -1005;
constexpr int ErrNeedOpToDeop = -1006;
constexpr int ErrNeedAdminOrOp = -1007;
constexpr int ErrNeedServerOrChannelAdmin = -1008;
constexpr int ErrInsufficientRights = -1009;
constexpr int ErrAlreadyServerAdmin = -1020;
constexpr int ErrAlreadyChannelAdmin = -1021;
constexpr int ErrAlreadyChannelOp = -1022;
constexpr int ErrAlreadyChannelVoice = -1023;
constexpr int ErrAlreadyMayRegister = -1024;
constexpr int ErrNotServerAdmin = -1030;
constexpr int ErrNotChannelAdmin = -1031;
constexpr int ErrNotChannelOp = -1032;
constexpr int ErrNoChannelVoice = -1033;
constexpr int ErrMayNotRegister = -1034;
constexpr int ErrNotRegistered = -1035;
constexpr int ErrInheritedRights = -1036;
// Limits and blacklisting
constexpr int ErrMaxRecordCount = -1900;
constexpr int ErrServerBlacklisted = -2000;

// The text of a listed code; the empty text for any other value.
std::string GetErrorText(int Code);
