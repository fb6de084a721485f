/*
 * Defines the local API's error replies as compile-time constants, each joining a status to a
 * stable code and a message. They hold views of string literals, so they need no setup at start
 * and stay valid for the whole run. Code constants come before the replies that use them because
 * an initializer can only name what is already declared. The code alone does not always identify a
 * reply: "TABLE_NOT_SYNCED" goes out as 404 from `kTableNotSynced` and as 409 from
 * `kImagesNotSynced`, so check every use before changing a code or a status.
 */
#pragma once

// Every failure reply of the local API, each status, code and message written once.
//
// A handler answers with `fail(e, kSomeFailure)`. A Failure with an empty message carries the
// cause's text, given at the call: `fail(e, kLoginFailed, err.Text())`. A code that several
// replies share (each with its own message) is a `k...Code` constant above its Failures.
// A new handler adds its replies to its own section below.

#include <string_view>

namespace slot::localapi {

// An aggregate filled by position: status, code, message. Both views own nothing, so give them
// literals or other text that outlives the reply; a view of a temporary `std::string` would
// dangle.
struct Failure {
  int status;
  std::string_view code;
  std::string_view message;  // empty: the cause's text, given at the call
};

// Shared codes.
inline constexpr std::string_view kAuthStateLaggingCode = "AUTH_STATE_LAGGING";
// Paired with 400 wherever it is used here, for a malformed body as well as a bad retry time
// (`kSpaRetryInvalid`) or history cursor (`kSpaHistoryCursorInvalid`). `kRequestTooLarge` stands
// apart, with 413 and its own code.
inline constexpr std::string_view kInvalidBodyCode = "INVALID_BODY";
// Paired with 500 in each use below. Mirrored tables, dictionaries, rooms and images share it, so
// only the message tells which read failed.
inline constexpr std::string_view kQueryFailedCode = "QUERY_FAILED";
// Used by `kSessionSaveFailed`, which takes its text at the call, and by `kSSOSessionSaveFailed`,
// whose text is fixed.
inline constexpr std::string_view kSessionSaveFailedCode = "SESSION_SAVE_FAILED";
// Its replies carry 502, not 401: they concern a token in the upstream's answer to a login or
// refresh, not the one the client sent.
inline constexpr std::string_view kTokenInvalidCode = "QEVA_TOKEN_INVALID";
// Covers both creating and rotating a remembered login; saving and revoking one have codes of
// their own.
inline constexpr std::string_view kRememberCreateFailedCode = "REMEMBER_SESSION_CREATE_FAILED";
// Shared by a bad identity response and a bad token, both 502.
inline constexpr std::string_view kIdentityResponseInvalidCode = "IDENTITY_RESPONSE_INVALID";
// `kAuthRequired` and `kClientTokenRequired` both send it with 401, the first with the cause's
// text and the second with a fixed message.
inline constexpr std::string_view kAuthRequiredCode = "AUTH_REQUIRED";
// Stands for a session that does not match the user in `kSessionInvalid`, but for one that is
// missing or expired in `kInfraredSessionInvalid`.
inline constexpr std::string_view kSessionInvalidCode = "SESSION_INVALID";
// Sent with 403 when a route or command is reserved for a particular client application.
inline constexpr std::string_view kAppAccessDeniedCode = "APP_ACCESS_DENIED";

// Any route.
inline constexpr Failure kNotImplemented{501, "NOT_IMPLEMENTED", "接口尚未提供"};
// The general body refusal; sections that need a more exact message define their own reply with
// the same status and code.
inline constexpr Failure kInvalidBody{400, kInvalidBodyCode, "请求体无效"};

// The bearer check (authFail).
inline constexpr Failure kAuthServiceUnavailable{503, "AUTH_SERVICE_UNAVAILABLE", "鉴权服务暂时不可用，请稍后重试"};
// A 503 rather than a 401, because the token has not been judged bad: the local permission data is
// still syncing, and the same request can succeed later.
inline constexpr Failure kAuthStateLagging{503, kAuthStateLaggingCode, "本地权限数据正在同步，请稍后重试"};
// Has no text of its own, so a call without a cause would leave the client with an empty message.
inline constexpr Failure kAuthRequired{401, kAuthRequiredCode, {}};

// Current user, context and hotel directory.
inline constexpr Failure kUserNotFound{404, "USER_NOT_FOUND", "用户不存在"};
// The fixed message hides the cause from the client, unlike `kQueryFailed`, which passes it on
// under the same code.
inline constexpr Failure kHotelDirectoryFailed{500, kQueryFailedCode, "读取酒店目录失败"};

// Hotel roles.
inline constexpr Failure kHotelAccessDenied{403, "HOTEL_ACCESS_DENIED", "无权访问该酒店"};

// Mirrored tables.
inline constexpr std::string_view kTableNotSyncedCode = "TABLE_NOT_SYNCED";
// The 404 speaks of the table, not of a row; a missing row is `kRecordNotFound`, with another
// code.
inline constexpr Failure kTableNotSynced{404, kTableNotSyncedCode, "该表未同步到本地"};
// Although the message also mentions a table that is not synced, this is a 500 with the general
// query code, so a client that looks for "TABLE_NOT_SYNCED" will not match it.
inline constexpr Failure kTableRetired{500, kQueryFailedCode, "Collection未同步或已退役"};
inline constexpr Failure kQueryFailed{500, kQueryFailedCode, {}};
inline constexpr Failure kRecordNotFound{404, "RECORD_NOT_FOUND", "记录不存在"};

// Generic resource reads and the device catalogue display.
inline constexpr std::string_view kForbiddenCode = "FORBIDDEN";
// Shared by the two floor-filter refusals, both 400: one takes its wording at the call, the other
// is fixed.
inline constexpr std::string_view kInvalidFloorFilterCode = "INVALID_FLOOR_FILTER";
inline constexpr Failure kResourceNotFound{404, "RESOURCE_NOT_FOUND", "资源不存在"};
// Shares status and code with `kHotelReadDenied`; only the message shows whether the kind of
// client or the hotel permission was the obstacle.
inline constexpr Failure kMachineOnlyResource{403, kForbiddenCode,
                                              "该QEVA查询仅允许机器客户端；应用用户请使用users/me及业务查询"};
inline constexpr Failure kResourceTableNotSynced{404, kTableNotSyncedCode, "资源表未同步到本地"};
// Concerns the filter's field or value, while `kHotelScopeUnsupported` concerns a resource that
// cannot be narrowed by hotel at all, hence the separate codes.
inline constexpr Failure kInvalidFilter{400, "INVALID_FILTER", "筛选字段或筛选值无效"};
inline constexpr Failure kHotelScopeUnsupported{400, "INVALID_HOTEL_SCOPE", "该资源不支持酒店范围筛选"};
inline constexpr Failure kHotelReadDenied{403, kForbiddenCode, "没有酒店读取权限"};
inline constexpr Failure kFloorFilterTooLong{400, kInvalidFloorFilterCode, {}};
inline constexpr Failure kFloorFilterRoomsOnly{400, kInvalidFloorFilterCode, "只有房间列表支持多楼层筛选"};
// Missing and forbidden records get one answer, so the reply does not reveal that a hidden record
// exists. `kDictionaryNotFound` and `kDictionaryValueHidden` follow the same rule.
inline constexpr Failure kDisplayRecordNotFound{404, "RECORD_NOT_FOUND", "记录不存在或无权访问"};
inline constexpr Failure kDisplayQueryFailed{500, kQueryFailedCode, "读取资源失败"};

// Dictionaries.
inline constexpr std::string_view kDictionaryValueNotFoundCode = "DICTIONARY_VALUE_NOT_FOUND";
// Differs from `kDictionaryValuesNotSynced` only in its message, which names the table that is
// still absent.
inline constexpr Failure kDictionariesNotSynced{404, kTableNotSyncedCode, "字典基础信息表尚未同步到本地"};
inline constexpr Failure kDictionaryValuesNotSynced{404, kTableNotSyncedCode, "字典枚举值表尚未同步到本地"};
inline constexpr Failure kDictionaryNotFound{404, "DICTIONARY_NOT_FOUND", "字典不存在或无权访问"};
inline constexpr Failure kDictionaryTermsFailed{500, kQueryFailedCode, "读取字典名称失败"};
// Has the same status and code as `kDictionaryValueHidden`, but its message speaks only of
// absence, so it does not suit a value refused for lack of access.
inline constexpr Failure kDictionaryValueMissing{404, kDictionaryValueNotFoundCode, "字典枚举值不存在"};
inline constexpr Failure kDictionaryValueHidden{404, kDictionaryValueNotFoundCode, "字典枚举值不存在或无权访问"};

// Configuration reads, published room-type configuration and effective room.
inline constexpr std::string_view kConfigurationReadFailedCode = "CONFIGURATION_READ_FAILED";
// Paired with 409 for stored records that contradict each other, as opposed to a read that failed,
// which is a 500.
inline constexpr std::string_view kConfigurationRelationInvalidCode = "CONFIGURATION_RELATION_INVALID";
inline constexpr Failure kConfigurationResourceNotFound{404, "RESOURCE_NOT_FOUND", "配置资源不存在"};
inline constexpr Failure kConfigurationNotSynced{404, kTableNotSyncedCode, "配置表未同步到本地"};
// Writes "FORBIDDEN" out instead of using `kForbiddenCode`, so a change to that constant does not
// reach this reply.
inline constexpr Failure kConfigurationHotelForbidden{403, "FORBIDDEN", "没有酒店配置读取权限"};
inline constexpr Failure kRoomTypeNotFound{404, "ROOM_TYPE_NOT_FOUND", "房型不存在"};
// Means the read itself failed. When it succeeds, the number of current published configurations
// decides: none is the 404 of `kPublishedConfigurationNotFound`, and two or more is the 409 of
// `kPublishedConfigurationAmbiguous`.
inline constexpr Failure kPublishedTemplateReadFailed{500, kConfigurationReadFailedCode, "读取已发布配置失败"};
inline constexpr Failure kPublishedConfigurationNotFound{404, "PUBLISHED_CONFIGURATION_NOT_FOUND", "房型没有已发布配置"};
inline constexpr Failure kPublishedConfigurationAmbiguous{409, "PUBLISHED_CONFIGURATION_AMBIGUOUS",
                                                          "房型存在多个当前已发布配置"};
inline constexpr Failure kConfigurationChildrenFailed{500, kConfigurationReadFailedCode, "读取配置关联数据失败"};
inline constexpr Failure kSceneActionsReadFailed{500, kConfigurationReadFailedCode, "读取场景动作失败"};
// The scene disagrees with its template about hotel or room type; `kSceneActionLoopInvalid` is for
// an action that points at a loop of another configuration revision.
inline constexpr Failure kSceneRelationInvalid{409, kConfigurationRelationInvalidCode, "场景与模板的酒店或房型不一致"};
inline constexpr Failure kSceneActionLoopInvalid{409, kConfigurationRelationInvalidCode,
                                                 "场景动作引用了其他配置修订的回路"};
inline constexpr Failure kRoomNotFound{404, "ROOM_NOT_FOUND", "房间不存在"};
inline constexpr Failure kRoomVirtualsFailed{500, kQueryFailedCode, "读取虚拟房间关系失败"};

// Login, refresh, logout and first password.
inline constexpr Failure kLoginFailed{502, "QEVA_LOGIN_FAILED", {}};
// Kept apart from `kLoginFailed` so a client can tell "wait" (429) from an upstream failure (502).
inline constexpr Failure kLoginThrottled{429, "LOGIN_THROTTLED", "登录失败次数过多，请稍后再试"};
inline constexpr Failure kRefreshFailed{502, "QEVA_REFRESH_FAILED", {}};
inline constexpr Failure kPasswordFailed{502, "QEVA_PASSWORD_FAILED", "首次设密服务不可用"};
inline constexpr Failure kTokenInvalid{502, kTokenInvalidCode, {}};
// This and `kRefreshTokenMismatch` are the fixed-text cases of `kTokenInvalid`, for a token whose
// identity does not agree.
inline constexpr Failure kLoginTokenMismatch{502, kTokenInvalidCode, "QEVA登录令牌身份不一致"};
inline constexpr Failure kRefreshTokenMismatch{502, kTokenInvalidCode, "QEVA续签令牌身份不一致"};
inline constexpr Failure kSessionSaveFailed{500, kSessionSaveFailedCode, {}};
// The message opens by saying that the login succeeded, since only the local permission copy is
// behind. `kRefreshAuthStateLagging` does the same for a refresh.
inline constexpr Failure kLoginAuthStateLagging{503, kAuthStateLaggingCode,
                                                "登录成功，但本地权限副本尚未追平，请稍后重试"};
inline constexpr Failure kRefreshAuthStateLagging{503, kAuthStateLaggingCode,
                                                  "续签成功，但本地权限副本尚未追平，请稍后重试"};
inline constexpr Failure kRememberCreateFailed{500, kRememberCreateFailedCode, "创建持久登录会话失败"};
inline constexpr Failure kRememberRotateFailed{500, kRememberCreateFailedCode, "轮换持久登录令牌失败"};
inline constexpr Failure kRememberSaveFailed{500, "REMEMBER_SESSION_SAVE_FAILED", {}};
inline constexpr Failure kRememberRevokeFailed{500, "REMEMBER_SESSION_REVOKE_FAILED", {}};
// No token at all is a 400, a malformed request; a token whose session is gone or no longer valid
// is a 401, which calls for a new login.
inline constexpr Failure kRememberTokenRequired{400, "REMEMBER_TOKEN_REQUIRED", "缺少持久登录令牌"};
inline constexpr Failure kRememberSessionExpired{401, "REMEMBER_SESSION_EXPIRED", "持久登录会话不存在或已过期"};
inline constexpr Failure kRememberSessionInvalid{401, "REMEMBER_SESSION_INVALID", "持久登录会话已失效，请重新登录"};
inline constexpr Failure kLogoutBodyInvalid{400, kInvalidBodyCode, "请求格式错误"};

// The internal single sign-on service.
inline constexpr Failure kSSONotConfigured{503, "SSO_NOT_CONFIGURED", "统一登录服务未配置"};
// `kSpaAuthRequired` spells the same code out again, so the two literals have to be changed
// together.
inline constexpr Failure kServiceAuthRequired{401, "SERVICE_AUTH_REQUIRED", "需要服务认证"};
// Uses 400 with the shared body code, although `kRequestTooLarge` answers an oversized body with
// 413. `kSpaBodyTooLarge` follows this one.
inline constexpr Failure kSSOBodyTooLarge{400, kInvalidBodyCode, "参数过大"};
inline constexpr Failure kSSOStateBodyInvalid{400, kInvalidBodyCode, "状态参数无效"};
inline constexpr Failure kSSOSessionBodyInvalid{400, kInvalidBodyCode, "会话参数无效"};
inline constexpr Failure kSSOStateNotFound{404, "STATE_NOT_FOUND", "会话已失效"};
// A 409 says the state has moved on, so sending the same update again does not help until the
// newer state is read.
inline constexpr Failure kSSOStateConflict{409, "STATE_CONFLICT", "状态已更新"};
inline constexpr Failure kSSOStateFailed{500, "STATE_FAILED", "无法处理会话状态"};
inline constexpr Failure kSSOSessionExpired{401, "SESSION_EXPIRED", "原会话已失效"};
// `kSpaOperationNotFound` repeats this code and message in its own section.
inline constexpr Failure kSSOOperationNotFound{404, "OPERATION_NOT_FOUND", "操作不存在"};
inline constexpr Failure kIdentityUpstreamFailed{502, "IDENTITY_UPSTREAM_FAILED", "身份服务暂不可用"};
inline constexpr Failure kIdentityResponseInvalid{502, kIdentityResponseInvalidCode, "身份响应无效"};
inline constexpr Failure kIdentityTokenInvalid{502, kIdentityResponseInvalidCode, "身份令牌无效"};
inline constexpr Failure kSSOAuthStateLagging{503, kAuthStateLaggingCode, "权限副本尚未追平"};
inline constexpr Failure kSSOSessionSaveFailed{500, kSessionSaveFailedCode, "保存会话失败"};

// Signed-in writes forwarded upstream.
inline constexpr Failure kSessionNotFound{401, "SESSION_NOT_FOUND", "登录会话不存在或已过期"};
inline constexpr Failure kSessionInvalid{401, kSessionInvalidCode, "登录会话与用户不匹配"};
inline constexpr Failure kRequestTooLarge{413, "REQUEST_TOO_LARGE", "请求体超过限制"};
inline constexpr Failure kInvalidPath{400, "INVALID_PATH", "请求路径无效"};
inline constexpr Failure kWriteFailed{502, "QEVA_WRITE_FAILED", {}};
// The message names the permitted way, a PATCH of the archive state or soft-delete field, so the
// client learns what to send instead.
inline constexpr Failure kHardDeleteForbidden{403, "QEVA_HARD_DELETE_FORBIDDEN",
                                              "QEVA数据禁止硬删除，请通过PATCH修改归档状态或软删除字段"};

// The upgrade-asset and loop-configuration gateways (each gateway has its own messages).
inline constexpr std::string_view kBusyCode = "BUSY";
inline constexpr std::string_view kOperationNotFoundCode = "NOT_FOUND";
inline constexpr std::string_view kQEVAUnavailableCode = "QEVA_UNAVAILABLE";
inline constexpr std::string_view kInvalidRedirectCode = "INVALID_REDIRECT";
inline constexpr Failure kArtifactBusy{429, kBusyCode, "升级文件服务繁忙"};
inline constexpr Failure kArtifactOperationNotFound{404, kOperationNotFoundCode, "不支持的升级文件操作"};
inline constexpr Failure kArtifactUnavailable{502, kQEVAUnavailableCode, "升级文件服务暂不可用"};
// A redirect from the upstream is reported as a 502 of its own, distinct from the upstream being
// unavailable.
inline constexpr Failure kArtifactRedirect{502, kInvalidRedirectCode, "升级文件服务不允许重定向"};
inline constexpr Failure kLoopBusy{429, kBusyCode, "回路配置服务繁忙"};
inline constexpr Failure kLoopOperationNotFound{404, kOperationNotFoundCode, "不支持的回路配置操作"};
inline constexpr Failure kLoopUnavailable{502, kQEVAUnavailableCode, "回路配置服务暂不可用"};
inline constexpr Failure kLoopRedirect{502, kInvalidRedirectCode, "回路配置服务不允许重定向"};
inline constexpr Failure kAppSourceRequired{400, "APP_SOURCE_REQUIRED", "缺少应用来源"};
inline constexpr Failure kCallerTokenRequired{401, "UNAUTHORIZED", "缺少调用方令牌"};

// Infrared code-library reads.
inline constexpr Failure kInfraredSessionInvalid{401, kSessionInvalidCode, "登录会话不存在或已过期"};
inline constexpr Failure kInfraredReadFailed{502, "QEVA_READ_FAILED", "码库读取失败"};

// The Zanto partner app's routes.
inline constexpr std::string_view kInvalidScopeCode = "INVALID_SCOPE";
inline constexpr Failure kZantoOnly{403, kAppAccessDeniedCode, "仅Zanto可使用此接口"};
inline constexpr Failure kZantoCommandOnly{403, kAppAccessDeniedCode, "仅Zanto可使用此命令"};
inline constexpr Failure kInvalidSpaceScope{400, kInvalidScopeCode, "空间范围无效"};
inline constexpr Failure kInvalidHotelScope{400, kInvalidScopeCode, "酒店范围无效"};
inline constexpr Failure kImagePickerForbidden{403, "FORBIDDEN", "没有此酒店的配置资源查看权限"};
// A 409 here, while the other "TABLE_NOT_SYNCED" replies use 404. The code is written out, so it
// does not follow `kTableNotSyncedCode`.
inline constexpr Failure kImagesNotSynced{409, "TABLE_NOT_SYNCED", "图片资源尚未同步"};
inline constexpr Failure kImagesUnreadable{500, kQueryFailedCode, "无法读取已同步图片资源"};
inline constexpr Failure kResultSyncRequired{409, "RESULT_SYNC_REQUIRED", "正式执行结果表尚未同步，请等待同步终端更新"};

// The kivo web client's hotel lookup. The two refusals the upstream words as 401 or 403 take
// that status from the upstream's reply.
inline constexpr std::string_view kAuthUnavailableCode = "AUTH_UNAVAILABLE";
// Shared by five replies, all 503, for hotels, room types, rooms, status history and hotel group;
// the message is what tells them apart.
inline constexpr std::string_view kHotelDataUnavailableCode = "HOTEL_DATA_UNAVAILABLE";
inline constexpr Failure kHotelQueryRequired{400, "HOTEL_QUERY_REQUIRED", "code和hotel_name至少填写一个"};
inline constexpr Failure kHotelQueryTooLong{400, "INVALID_QUERY", "查询参数过长"};
inline constexpr Failure kClientTokenRequired{401, kAuthRequiredCode, "需要有效的客户端Token"};
inline constexpr Failure kKivoOnly{403, kAppAccessDeniedCode, "仅允许kivo-web客户端"};
inline constexpr Failure kClientAuthFailed{401, "CLIENT_AUTH_FAILED", "客户端验证失败"};
// Means the check could not be made, unlike `kClientAuthFailed`, where it was made and failed.
// `kHotelAccessUnavailable` draws the same line for hotel access.
inline constexpr Failure kClientCheckUnavailable{503, kAuthUnavailableCode, "客户端验证暂不可用"};
inline constexpr Failure kClientCannotRead{403, "ACCESS_DENIED", "客户端没有读取权限"};
inline constexpr Failure kHotelsUnavailable{503, kHotelDataUnavailableCode, "酒店基础数据暂不可用"};
inline constexpr Failure kKivoHotelNotFound{404, "HOTEL_NOT_FOUND", "酒店不存在"};
// Has the same code as `kHotelAccessDenied` but starts from 401 instead of 403. The constant
// cannot be modified, so a reply with another status needs a changed copy.
inline constexpr Failure kKivoHotelAccessDenied{401, "HOTEL_ACCESS_DENIED", "酒店不在授权范围"};
inline constexpr Failure kHotelAccessUnavailable{503, kAuthUnavailableCode, "酒店权限验证暂不可用"};
inline constexpr Failure kRoomTypesUnavailable{503, kHotelDataUnavailableCode, "房型数据暂不可用"};
inline constexpr Failure kRoomsUnavailable{503, kHotelDataUnavailableCode, "房间数据暂不可用"};
inline constexpr Failure kStatusHistoryUnavailable{503, kHotelDataUnavailableCode, "状态流转历史暂不可用"};
inline constexpr Failure kHotelGroupUnavailable{503, kHotelDataUnavailableCode, "所属代理商信息暂不可用"};
// Device service routes, dictionary icon and catalogs (device token).
inline constexpr std::string_view kIoTUnauthorizedCode = "IOT_SERVICE_UNAUTHORIZED";
inline constexpr std::string_view kIconNotFoundCode = "ICON_NOT_FOUND";
inline constexpr Failure kIoTUnauthorized{401, kIoTUnauthorizedCode, "IoT本地服务凭据无效"};
// The catalog handlers answer with this before they look for a publisher, so a caller without
// valid credentials gets 401 even where the catalog is not provided (501).
inline constexpr Failure kLocalServiceUnauthorized{401, kIoTUnauthorizedCode, "本地服务凭据无效"};
inline constexpr Failure kIoTTableNotSynced{503, "IOT_TABLE_NOT_SYNCED", {}};
// Ends in a colon and a space, so the text that follows can be appended directly and the result
// passed as the message of `kIoTTableNotSynced`.
inline constexpr std::string_view kIoTTableNotSyncedPrefix = "IoT认证依赖表尚未同步到本地: ";
inline constexpr Failure kIoTSnapshotFailed{502, "QEVA_IOT_SNAPSHOT_FAILED", {}};
// Asks for a retry with 503, since the source changed in the meantime; an invalid snapshot version
// is a 502 instead.
inline constexpr Failure kIoTSourceChanged{503, "IOT_SOURCE_CHANGED", "认证快照来源已变化，请重试"};
inline constexpr Failure kIoTSnapshotInvalid{502, "INVALID_IOT_SNAPSHOT", "认证快照版本无效"};
inline constexpr Failure kIoTRegisterFailed{502, "QEVA_IOT_REGISTER_FAILED", {}};
inline constexpr Failure kUpgradeBodyInvalid{400, kInvalidBodyCode, "升级请求体无效或过大"};
inline constexpr Failure kUpgradeSyncNotReady{503, "SYNC_NOT_READY", "应用同步清单尚未就绪"};
inline constexpr Failure kUpgradeExecutionFailed{502, "QEVA_UPGRADE_EXECUTION_FAILED", "QEVA升级执行授权服务暂不可用"};
inline constexpr Failure kNativeTargetsBodyInvalid{400, kInvalidBodyCode, "请求体无效或过大"};
inline constexpr Failure kNativeTargetsArgsMissing{400, kInvalidBodyCode, "缺少用户令牌或目标参数"};
inline constexpr Failure kUpgradeAuthFailed{502, "QEVA_UPGRADE_AUTH_FAILED", "升级权限验证服务暂不可用"};
// Three 404 replies share the icon code and differ in message; a file that cannot be used is a 503
// with its own code.
inline constexpr Failure kIconNotFound{404, kIconNotFoundCode, "图标不存在"};
inline constexpr Failure kIconVersionChanged{404, kIconNotFoundCode, "图标不存在或版本已变化"};
inline constexpr Failure kIconNotSynced{404, kIconNotFoundCode, "文件未同步"};
inline constexpr Failure kIconUnavailable{503, "ICON_UNAVAILABLE", "文件不可用"};
// Sent for snapshot pages only. The version route also answers 503 before the catalog is ready,
// but with the version record as its body.
inline constexpr Failure kCatalogNotReady{503, "CATALOG_NOT_READY", "运行目录尚未就绪"};
// The 410 tells the device to fetch the version again and start over. The changes route also sends
// it before the first publication.
inline constexpr Failure kCatalogSnapshotExpired{410, "SNAPSHOT_EXPIRED", "目录版本已过期，请重新获取版本"};
// The fallback of the snapshot and changes routes: a page error they do not recognize ends up here
// as a 400.
inline constexpr Failure kCatalogCursorInvalid{400, "INVALID_SNAPSHOT_CURSOR", "目录分页游标无效"};

// The spa service route.
inline constexpr std::string_view kSpaStorageFailedCode = "SPA_STORAGE_FAILED";
inline constexpr std::string_view kSpaRoomAccessDeniedCode = "SPA_ROOM_ACCESS_DENIED";
inline constexpr std::string_view kSpaIdempotencyConflictCode = "SPA_IDEMPOTENCY_CONFLICT";
// Also sent by `kSpaOrderNotFound`, so a missing top-up order and a missing receipt look the same
// by code.
inline constexpr std::string_view kSpaReceiptNotFoundCode = "SPA_RECEIPT_NOT_FOUND";
inline constexpr Failure kSpaNotConfigured{503, "SPA_SERVICE_NOT_CONFIGURED", "温泉后台服务尚未配置"};
inline constexpr Failure kSpaAuthRequired{401, "SERVICE_AUTH_REQUIRED", "需要温泉服务认证"};
inline constexpr Failure kSpaDirectoryNotReady{503, "SPA_DIRECTORY_NOT_READY", "酒店权限目录尚未就绪"};
inline constexpr Failure kSpaPolicyRequired{503, "SPA_STORAGE_POLICY_REQUIRED", "温泉存储策略尚未就绪"};
inline constexpr Failure kSpaOperationNotFound{404, "OPERATION_NOT_FOUND", "操作不存在"};
inline constexpr Failure kSpaBodyTooLarge{400, kInvalidBodyCode, "请求过大或格式无效"};
inline constexpr Failure kSpaBodyInvalid{400, kInvalidBodyCode, "请求格式无效"};
inline constexpr Failure kSpaSettingsInvalid{400, "SPA_SETTINGS_INVALID", "配置格式或房间、房型归属无效"};
inline constexpr Failure kSpaHotelDenied{403, kSpaRoomAccessDeniedCode, "酒店不在温泉服务授权范围内"};
inline constexpr Failure kSpaRoomDenied{403, kSpaRoomAccessDeniedCode, "房间不在温泉服务授权范围内"};
inline constexpr Failure kSpaStorageNotReady{503, "SPA_STORAGE_NOT_READY", "温泉存储未就绪"};
inline constexpr Failure kSpaLoadFailed{503, kSpaStorageFailedCode, "无法读取温泉账本"};
// The caller must read the ledger again before retrying. `kSpaGrantVersionConflict` repeats the
// code for an account version.
inline constexpr Failure kSpaVersionConflict{409, "SPA_VERSION_CONFLICT", "账本已更新，请重新读取"};
inline constexpr Failure kSpaRelayAlreadyBound{409, "SPA_RELAY_ALREADY_BOUND", "回路已绑定其他房间"};
// The request identifier was already used for a different operation, so repeating the call with
// the same identifier cannot succeed.
inline constexpr Failure kSpaIdempotencyConflict{409, kSpaIdempotencyConflictCode, "请求标识已用于其他操作"};
// Has its own code, so a failed ledger commit can be told from the failed reads and saves under
// `kSpaStorageFailedCode`.
inline constexpr Failure kSpaCommitFailed{503, "SPA_COMMIT_FAILED", "温泉账本提交失败"};
inline constexpr Failure kSpaReceiptNotFound{404, kSpaReceiptNotFoundCode, "没有该请求的入账结果"};
inline constexpr Failure kSpaReceiptFailed{503, kSpaStorageFailedCode, "无法读取入账结果"};
inline constexpr Failure kSpaOrderNotFound{404, kSpaReceiptNotFoundCode, "充值单不存在"};
inline constexpr Failure kSpaOrderFailed{503, kSpaStorageFailedCode, "无法读取充值单"};
inline constexpr Failure kSpaPendingFailed{503, kSpaStorageFailedCode, "无法读取任务"};
// The job exists but is claimed or not yet due. `kSpaJobLeaseLost` is the later case, in which
// another instance has taken it over.
inline constexpr Failure kSpaJobBusy{409, "SPA_JOB_BUSY", "任务已被领取或尚未到执行时间"};
inline constexpr Failure kSpaJobNotFound{404, "SPA_JOB_NOT_FOUND", "任务不存在"};
inline constexpr Failure kSpaClaimFailed{503, kSpaStorageFailedCode, "无法领取任务"};
inline constexpr Failure kSpaRetryInvalid{400, kInvalidBodyCode, "重试时间无效"};
inline constexpr Failure kSpaJobLeaseLost{409, "SPA_JOB_LEASE_LOST", "任务已被其他实例接管"};
inline constexpr Failure kSpaFinishFailed{503, kSpaStorageFailedCode, "无法保存任务结果"};
inline constexpr Failure kSpaJobStatusFailed{503, kSpaStorageFailedCode, "无法读取任务结果"};
inline constexpr Failure kSpaRoomJobsFailed{503, kSpaStorageFailedCode, "无法读取阀门任务"};
inline constexpr Failure kSpaHistoryCursorInvalid{400, kInvalidBodyCode, "记录游标无效"};
inline constexpr Failure kSpaHistoryFilterInvalid{400, "SPA_INVALID_HISTORY_FILTER", "记录筛选条件无效"};
inline constexpr Failure kSpaHistoryFailed{503, kSpaStorageFailedCode, "无法读取温泉记录"};
inline constexpr Failure kSpaScanFailed{503, kSpaStorageFailedCode, "无法读取温泉账本目录"};
inline constexpr std::string_view kSpaStorageTimeoutCode = "SPA_STORAGE_TIMEOUT";
// A hotel refusal with a code separate from `kSpaRoomAccessDeniedCode`; both recharge refusals use
// it with 403.
inline constexpr std::string_view kSpaHotelForbiddenCode = "SPA_HOTEL_FORBIDDEN";
inline constexpr Failure kSpaBindingsHotelDenied{403, kSpaRoomAccessDeniedCode, "无权访问酒店"};
inline constexpr Failure kSpaBindingsRoomsInvalid{400, kInvalidBodyCode, "房间列表无效"};
inline constexpr Failure kSpaBindingsRoomDenied{403, kSpaRoomAccessDeniedCode, "房间不属于指定酒店房型"};
inline constexpr Failure kSpaBindingsFailed{503, kSpaStorageFailedCode, "无法读取回路绑定"};
inline constexpr Failure kSpaPresenceTimeout{504, kSpaStorageTimeoutCode, "写入超时"};
inline constexpr Failure kSpaPresenceFailed{503, kSpaStorageFailedCode, "设备连接观测未保存"};
inline constexpr Failure kSpaEventsBodyInvalid{400, kInvalidBodyCode, "查询格式无效"};
inline constexpr Failure kSpaEventFilterInvalid{400, "SPA_EVENT_FILTER_INVALID", "查询条件无效"};
inline constexpr Failure kSpaEventsDenied{403, kSpaRoomAccessDeniedCode, "当前范围不可访问"};
// Same status and code as `kSpaStorageNotReady`, written as a second literal, so change both
// together.
inline constexpr Failure kSpaEventsStorageNotReady{503, "SPA_STORAGE_NOT_READY", "记录存储不可用"};
inline constexpr Failure kSpaEventsFailed{503, kSpaStorageFailedCode, "无法读取已处理事件"};
inline constexpr Failure kSpaGrantTimeout{504, kSpaStorageTimeoutCode, "读取超时"};
inline constexpr Failure kSpaGrantNotFound{404, "SPA_GRANT_ATTEMPT_NOT_FOUND", "没有对应发放尝试"};
inline constexpr Failure kSpaGrantVersionConflict{409, "SPA_VERSION_CONFLICT", "账户版本已变化"};
inline constexpr Failure kSpaGrantIdempotencyConflict{409, kSpaIdempotencyConflictCode, "原请求不一致"};
inline constexpr Failure kSpaGrantFailed{503, kSpaStorageFailedCode, "无法核验原发放尝试"};
inline constexpr Failure kSpaRechargeHotelDenied{403, kSpaHotelForbiddenCode, "酒店未开通温泉平台"};
inline constexpr Failure kSpaRechargeUpstreamDenied{403, kSpaHotelForbiddenCode, "酒店或终端无权查询"};
// A 503 because the recharge authorization directory could not be consulted; a refusal is one of
// the two 403 replies above.
inline constexpr Failure kSpaRechargeUnavailable{503, "SPA_AUTHORIZATION_UNAVAILABLE", "充值授权目录暂不可用"};
inline constexpr Failure kSpaSummaryWindowInvalid{400, "SPA_INVALID_SUMMARY_WINDOW", "统计时间范围无效"};
inline constexpr Failure kSpaSummaryTimeout{504, kSpaStorageTimeoutCode, "统计读取超时"};
inline constexpr Failure kSpaSummaryFailed{503, kSpaStorageFailedCode, "统计读取失败"};

}  // namespace slot::localapi
