#pragma once
// The published facts our WebView2 declarations rest on, as read from the SDK's WebView2.h, and
// the compile-time checks that hold the declarations to them. Slots are vtable indexes counted in
// the published header, IUnknown's three included.
//
// SDK_VERSION: the header every entry was read from (its WebView2EnvironmentOptions.h names target
// product 123.0.2420.47). CROSS_CHECK: a second, older stable header every entry was compared with
// (it carries no version string; its newest ICoreWebView2 is ICoreWebView2_10). Pre-release 0.9
// headers are no reference for IIDs: those changed at 1.0.
// `read`: the entry was read in both headers and they agree.

#include <string_view>

namespace tovu::webview2 {

inline constexpr std::string_view SDK_VERSION = "1.0.2420.47";
inline constexpr std::string_view CROSS_CHECK = "stable SDK with ICoreWebView2_10 as newest";

struct IidFact {
  std::string_view name;
  std::string_view iid;
  bool read;
};

struct SlotFact {
  std::string_view member;  // Interface::method
  int slot;
  bool read;
};

inline constexpr IidFact IID_FACTS[] = {
    {"ICoreWebView2", "76eceacb-0462-4d94-ac83-423a6793775e", true},
    {"ICoreWebView2Controller", "4d00c0d1-9434-4eb6-8078-8697a560334f", true},
    {"ICoreWebView2Controller2", "c979903e-d4ca-4228-92eb-47ee3fa96eab", true},
    {"ICoreWebView2Environment", "b96d755e-0319-4e92-a296-23436f46a1fc", true},
    {"ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler", "4e8a3389-c9d8-4bd2-b6b5-124fee6cc14d",
     true},
    {"ICoreWebView2CreateCoreWebView2ControllerCompletedHandler", "6c4819f3-c9b7-4260-8127-c9f5bde7f68c",
     true},
    {"ICoreWebView2Settings", "e562e4f0-d7fa-43ac-8d71-c05150499f00", true},
    {"ICoreWebView2Settings2", "ee9a0f68-f46c-4e32-ac23-ef8cac224d2a", true},
    {"ICoreWebView2Settings3", "fdb5ab74-af33-4854-84f0-0a631deb5eba", true},
    {"ICoreWebView2Settings4", "cb56846c-4168-4d53-b04f-03b6d6796ff2", true},
    {"ICoreWebView2Settings5", "183e7052-1d03-43a0-ab99-98e043b66b39", true},
    {"ICoreWebView2Settings6", "11cb3acd-9bc8-43b8-83bf-f40753714f87", true},
    {"ICoreWebView2NavigationStartingEventArgs", "5b495469-e119-438a-9b18-7604f25f2e49", true},
    {"ICoreWebView2NavigationStartingEventHandler", "9adbe429-f36d-432b-9ddc-f8881fbd76e3", true},
    {"ICoreWebView2NavigationCompletedEventArgs", "30d68b7d-20d9-4752-a9ca-ec8448fbb5c1", true},
    {"ICoreWebView2NavigationCompletedEventHandler", "d33a35bf-1c49-4f98-93ab-006e0533fe1c", true},
    {"ICoreWebView2NewWindowRequestedEventArgs", "34acb11c-fc37-4418-9132-f9c21d1eafb9", true},
    {"ICoreWebView2NewWindowRequestedEventHandler", "d4c185fe-c81c-4989-97af-2d3fa7ab5651", true},
    {"ICoreWebView2PermissionRequestedEventArgs", "973ae2ef-ff18-4894-8fb2-3c758f046810", true},
    {"ICoreWebView2PermissionRequestedEventHandler", "15e1c6a3-c72a-4df3-91d7-d097fbec6bfd", true},
    {"ICoreWebView2WebMessageReceivedEventArgs", "0f99a40c-e962-4207-9e92-e3d542eff849", true},
    {"ICoreWebView2WebMessageReceivedEventHandler", "57213f19-00e6-49fa-8e07-898ea01ecbd2", true},
    {"ICoreWebView2ProcessFailedEventArgs", "8155a9a4-1474-4a86-8cae-151b0fa6b8ca", true},
    {"ICoreWebView2ProcessFailedEventHandler", "79e0aea4-990b-42d9-aa1d-0fcc2e5bc7f1", true},
    {"ICoreWebView2WebResourceRequest", "97055cd4-512c-4264-8b5f-e3f446cea6a5", true},
    {"ICoreWebView2WebResourceResponse", "aafcc94f-fa27-48fd-97df-830ef75aaec9", true},
    {"ICoreWebView2WebResourceRequestedEventArgs", "453e667f-12c7-49d4-be6d-ddbe7956f57a", true},
    {"ICoreWebView2WebResourceRequestedEventHandler", "ab00b74c-15f1-4646-80e8-e76341d25d71", true},
    {"ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler",
     "b99369f3-9b11-47b5-bc6f-8e7895fcea17", true},
};

inline constexpr SlotFact SLOT_FACTS[] = {
    {"ICoreWebView2Environment::CreateCoreWebView2Controller", 3, true},
    {"ICoreWebView2Environment::CreateWebResourceResponse", 4, true},
    {"ICoreWebView2Controller::put_IsVisible", 4, true},
    {"ICoreWebView2Controller::put_Bounds", 6, true},
    {"ICoreWebView2Controller::NotifyParentWindowPositionChanged", 23, true},
    {"ICoreWebView2Controller::Close", 24, true},
    {"ICoreWebView2Controller::get_CoreWebView2", 25, true},
    {"ICoreWebView2Controller2::put_DefaultBackgroundColor", 27, true},
    {"ICoreWebView2Settings::put_IsWebMessageEnabled", 6, true},
    {"ICoreWebView2Settings::put_IsStatusBarEnabled", 10, true},
    {"ICoreWebView2Settings::put_AreDevToolsEnabled", 12, true},
    {"ICoreWebView2Settings::put_AreDefaultContextMenusEnabled", 14, true},
    {"ICoreWebView2Settings::put_AreHostObjectsAllowed", 16, true},
    {"ICoreWebView2Settings::put_IsZoomControlEnabled", 18, true},
    {"ICoreWebView2Settings3::put_AreBrowserAcceleratorKeysEnabled", 24, true},
    {"ICoreWebView2Settings5::put_IsPinchZoomEnabled", 30, true},
    {"ICoreWebView2Settings6::put_IsSwipeNavigationEnabled", 32, true},
    {"ICoreWebView2::get_Settings", 3, true},
    {"ICoreWebView2::Navigate", 5, true},
    {"ICoreWebView2::add_NavigationStarting", 7, true},
    {"ICoreWebView2::add_NavigationCompleted", 15, true},
    {"ICoreWebView2::add_PermissionRequested", 23, true},
    {"ICoreWebView2::add_ProcessFailed", 25, true},
    {"ICoreWebView2::AddScriptToExecuteOnDocumentCreated", 27, true},
    {"ICoreWebView2::RemoveScriptToExecuteOnDocumentCreated", 28, true},
    {"ICoreWebView2::PostWebMessageAsString", 33, true},
    {"ICoreWebView2::add_WebMessageReceived", 34, true},
    {"ICoreWebView2::add_NewWindowRequested", 44, true},
    {"ICoreWebView2::add_WebResourceRequested", 55, true},
    {"ICoreWebView2::AddWebResourceRequestedFilter", 57, true},
    {"ICoreWebView2NavigationStartingEventArgs::get_Uri", 3, true},
    // Named at this slot among the placeholders read from both headers; three further public
    // transcriptions of this vtable agree.
    {"ICoreWebView2NavigationStartingEventArgs::get_IsUserInitiated", 4, true},
    {"ICoreWebView2NavigationStartingEventArgs::put_Cancel", 8, true},
    {"ICoreWebView2NavigationCompletedEventArgs::get_IsSuccess", 3, true},
    {"ICoreWebView2NewWindowRequestedEventArgs::get_Uri", 3, true},
    {"ICoreWebView2NewWindowRequestedEventArgs::put_Handled", 6, true},
    {"ICoreWebView2PermissionRequestedEventArgs::get_Uri", 3, true},
    {"ICoreWebView2PermissionRequestedEventArgs::get_PermissionKind", 4, true},
    {"ICoreWebView2PermissionRequestedEventArgs::put_State", 7, true},
    {"ICoreWebView2WebMessageReceivedEventArgs::get_Source", 3, true},
    {"ICoreWebView2WebMessageReceivedEventArgs::TryGetWebMessageAsString", 5, true},
    {"ICoreWebView2ProcessFailedEventArgs::get_ProcessFailedKind", 3, true},
    {"ICoreWebView2WebResourceRequest::get_Uri", 3, true},
    {"ICoreWebView2WebResourceRequest::get_Method", 5, true},
    {"ICoreWebView2WebResourceRequestedEventArgs::get_Request", 3, true},
    {"ICoreWebView2WebResourceRequestedEventArgs::put_Response", 5, true},
};

consteval bool every_fact_read() {
  for (const auto& f : IID_FACTS)
    if (!f.read) return false;
  for (const auto& f : SLOT_FACTS)
    if (!f.read) return false;
  return true;
}
// A fact nobody has read in a published header must not hold a declaration up.
static_assert(every_fact_read(), "a WebView2 fact is not yet read from a published header");

consteval GUID fact_iid(std::string_view name) {
  for (const auto& f : IID_FACTS)
    if (f.name == name) return guid(f.iid);
  throw "no IID fact for this interface";
}

consteval int fact_slot(std::string_view member) {
  for (const auto& f : SLOT_FACTS)
    if (f.member == member) return f.slot;
  throw "no slot fact for this member";
}

#define TOVU_WV2_CHECK_IID(type) \
  static_assert(same_guid(type::iid, fact_iid(#type)), #type ": IID differs from the facts table");
#define TOVU_WV2_CHECK_SLOT(type, method) \
  static_assert(type::slot_##method == fact_slot(#type "::" #method), #type "::" #method ": slot differs");

TOVU_WV2_CHECK_IID(ICoreWebView2)
TOVU_WV2_CHECK_IID(ICoreWebView2Controller)
TOVU_WV2_CHECK_IID(ICoreWebView2Controller2)
TOVU_WV2_CHECK_IID(ICoreWebView2Environment)
TOVU_WV2_CHECK_IID(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler)
TOVU_WV2_CHECK_IID(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler)
TOVU_WV2_CHECK_IID(ICoreWebView2Settings)
TOVU_WV2_CHECK_IID(ICoreWebView2Settings2)
TOVU_WV2_CHECK_IID(ICoreWebView2Settings3)
TOVU_WV2_CHECK_IID(ICoreWebView2Settings4)
TOVU_WV2_CHECK_IID(ICoreWebView2Settings5)
TOVU_WV2_CHECK_IID(ICoreWebView2Settings6)
TOVU_WV2_CHECK_IID(ICoreWebView2NavigationStartingEventArgs)
TOVU_WV2_CHECK_IID(ICoreWebView2NavigationStartingEventHandler)
TOVU_WV2_CHECK_IID(ICoreWebView2NavigationCompletedEventArgs)
TOVU_WV2_CHECK_IID(ICoreWebView2NavigationCompletedEventHandler)
TOVU_WV2_CHECK_IID(ICoreWebView2NewWindowRequestedEventArgs)
TOVU_WV2_CHECK_IID(ICoreWebView2NewWindowRequestedEventHandler)
TOVU_WV2_CHECK_IID(ICoreWebView2PermissionRequestedEventArgs)
TOVU_WV2_CHECK_IID(ICoreWebView2PermissionRequestedEventHandler)
TOVU_WV2_CHECK_IID(ICoreWebView2WebMessageReceivedEventArgs)
TOVU_WV2_CHECK_IID(ICoreWebView2WebMessageReceivedEventHandler)
TOVU_WV2_CHECK_IID(ICoreWebView2ProcessFailedEventArgs)
TOVU_WV2_CHECK_IID(ICoreWebView2ProcessFailedEventHandler)
TOVU_WV2_CHECK_IID(ICoreWebView2WebResourceRequest)
TOVU_WV2_CHECK_IID(ICoreWebView2WebResourceResponse)
TOVU_WV2_CHECK_IID(ICoreWebView2WebResourceRequestedEventArgs)
TOVU_WV2_CHECK_IID(ICoreWebView2WebResourceRequestedEventHandler)
TOVU_WV2_CHECK_IID(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler)

TOVU_WV2_CHECK_SLOT(ICoreWebView2Environment, CreateCoreWebView2Controller)
TOVU_WV2_CHECK_SLOT(ICoreWebView2Environment, CreateWebResourceResponse)
TOVU_WV2_CHECK_SLOT(ICoreWebView2Controller, put_IsVisible)
TOVU_WV2_CHECK_SLOT(ICoreWebView2Controller, put_Bounds)
TOVU_WV2_CHECK_SLOT(ICoreWebView2Controller, NotifyParentWindowPositionChanged)
TOVU_WV2_CHECK_SLOT(ICoreWebView2Controller, Close)
TOVU_WV2_CHECK_SLOT(ICoreWebView2Controller, get_CoreWebView2)
TOVU_WV2_CHECK_SLOT(ICoreWebView2Controller2, put_DefaultBackgroundColor)
TOVU_WV2_CHECK_SLOT(ICoreWebView2Settings, put_IsWebMessageEnabled)
TOVU_WV2_CHECK_SLOT(ICoreWebView2Settings, put_IsStatusBarEnabled)
TOVU_WV2_CHECK_SLOT(ICoreWebView2Settings, put_AreDevToolsEnabled)
TOVU_WV2_CHECK_SLOT(ICoreWebView2Settings, put_AreDefaultContextMenusEnabled)
TOVU_WV2_CHECK_SLOT(ICoreWebView2Settings, put_AreHostObjectsAllowed)
TOVU_WV2_CHECK_SLOT(ICoreWebView2Settings, put_IsZoomControlEnabled)
TOVU_WV2_CHECK_SLOT(ICoreWebView2Settings3, put_AreBrowserAcceleratorKeysEnabled)
TOVU_WV2_CHECK_SLOT(ICoreWebView2Settings5, put_IsPinchZoomEnabled)
TOVU_WV2_CHECK_SLOT(ICoreWebView2Settings6, put_IsSwipeNavigationEnabled)
TOVU_WV2_CHECK_SLOT(ICoreWebView2, get_Settings)
TOVU_WV2_CHECK_SLOT(ICoreWebView2, Navigate)
TOVU_WV2_CHECK_SLOT(ICoreWebView2, add_NavigationStarting)
TOVU_WV2_CHECK_SLOT(ICoreWebView2, add_NavigationCompleted)
TOVU_WV2_CHECK_SLOT(ICoreWebView2, add_PermissionRequested)
TOVU_WV2_CHECK_SLOT(ICoreWebView2, add_ProcessFailed)
TOVU_WV2_CHECK_SLOT(ICoreWebView2, AddScriptToExecuteOnDocumentCreated)
TOVU_WV2_CHECK_SLOT(ICoreWebView2, RemoveScriptToExecuteOnDocumentCreated)
TOVU_WV2_CHECK_SLOT(ICoreWebView2, PostWebMessageAsString)
TOVU_WV2_CHECK_SLOT(ICoreWebView2, add_WebMessageReceived)
TOVU_WV2_CHECK_SLOT(ICoreWebView2, add_NewWindowRequested)
TOVU_WV2_CHECK_SLOT(ICoreWebView2, add_WebResourceRequested)
TOVU_WV2_CHECK_SLOT(ICoreWebView2, AddWebResourceRequestedFilter)
TOVU_WV2_CHECK_SLOT(ICoreWebView2NavigationStartingEventArgs, get_Uri)
TOVU_WV2_CHECK_SLOT(ICoreWebView2NavigationStartingEventArgs, get_IsUserInitiated)
TOVU_WV2_CHECK_SLOT(ICoreWebView2NavigationStartingEventArgs, put_Cancel)
TOVU_WV2_CHECK_SLOT(ICoreWebView2NavigationCompletedEventArgs, get_IsSuccess)
TOVU_WV2_CHECK_SLOT(ICoreWebView2NewWindowRequestedEventArgs, get_Uri)
TOVU_WV2_CHECK_SLOT(ICoreWebView2NewWindowRequestedEventArgs, put_Handled)
TOVU_WV2_CHECK_SLOT(ICoreWebView2PermissionRequestedEventArgs, get_Uri)
TOVU_WV2_CHECK_SLOT(ICoreWebView2PermissionRequestedEventArgs, get_PermissionKind)
TOVU_WV2_CHECK_SLOT(ICoreWebView2PermissionRequestedEventArgs, put_State)
TOVU_WV2_CHECK_SLOT(ICoreWebView2WebMessageReceivedEventArgs, get_Source)
TOVU_WV2_CHECK_SLOT(ICoreWebView2WebMessageReceivedEventArgs, TryGetWebMessageAsString)
TOVU_WV2_CHECK_SLOT(ICoreWebView2ProcessFailedEventArgs, get_ProcessFailedKind)
TOVU_WV2_CHECK_SLOT(ICoreWebView2WebResourceRequest, get_Uri)
TOVU_WV2_CHECK_SLOT(ICoreWebView2WebResourceRequest, get_Method)
TOVU_WV2_CHECK_SLOT(ICoreWebView2WebResourceRequestedEventArgs, get_Request)
TOVU_WV2_CHECK_SLOT(ICoreWebView2WebResourceRequestedEventArgs, put_Response)

}  // namespace tovu::webview2
