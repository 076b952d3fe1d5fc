#pragma once
// Our own declarations of the few WebView2 COM interfaces the window uses. No SDK is at hand on
// the build host, so each interface is written here with its IID and every vtable slot up to the
// last one we call, in the published order; slots we never call are placeholders. The facts table
// at the end records where each IID and slot number was read and checks the declarations against
// it at compile time.

#include <windows.h>

#include <objidl.h>
#include <unknwn.h>

#include <cstdint>
#include <string_view>

namespace tovu::webview2 {

// ---- Slot bookkeeping --------------------------------------------------------------------------
// Every virtual of an interface body is declared through TOVU_WV2_SLOT or TOVU_WV2_UNUSED with its
// vtable index (IUnknown's three included). __COUNTER__ counts the declarations, so a slot written
// out of order, skipped or doubled fails to compile.
#define TOVU_WV2_BEGIN(first)                 \
  static constexpr int first_slot_ = (first); \
  static constexpr int counter_base_ = __COUNTER__;
#define TOVU_WV2_SLOT(n, name, params)                                                            \
  static_assert((n) == first_slot_ + __COUNTER__ - counter_base_ - 1, #name " must be slot " #n); \
  static constexpr int slot_##name = (n);                                                         \
  virtual HRESULT STDMETHODCALLTYPE name params = 0;
// Never called by us; the fake runtime need not implement it either.
#define TOVU_WV2_UNUSED(n)                                                                        \
  static_assert((n) == first_slot_ + __COUNTER__ - counter_base_ - 1, "placeholder must be " #n); \
  virtual HRESULT STDMETHODCALLTYPE unused_##n() { return E_NOTIMPL; }
#define TOVU_WV2_END(n)                                                                  \
  static_assert((n) == first_slot_ + __COUNTER__ - counter_base_ - 1, "slot count " #n); \
  static constexpr int slot_count = (n);

// A GUID from its registry text form ("xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"), at compile time.
consteval GUID guid(std::string_view s) {
  auto hex = [](char c) -> unsigned {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    throw "not a hex digit";
  };
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') throw "not a GUID";
  auto read = [&](std::size_t at, int digits) {
    std::uint64_t v = 0;
    for (int i = 0; i < digits; ++i)
      v = v * 16 + hex(s[at + static_cast<std::size_t>(i)]);
    return v;
  };
  GUID g{};
  g.Data1 = static_cast<unsigned long>(read(0, 8));
  g.Data2 = static_cast<unsigned short>(read(9, 4));
  g.Data3 = static_cast<unsigned short>(read(14, 4));
  g.Data4[0] = static_cast<unsigned char>(read(19, 2));
  g.Data4[1] = static_cast<unsigned char>(read(21, 2));
  for (int i = 0; i < 6; ++i)
    g.Data4[2 + i] = static_cast<unsigned char>(read(24 + static_cast<std::size_t>(i) * 2, 2));
  return g;
}

constexpr bool same_guid(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}

// ---- Plain types -----------------------------------------------------------------------------
struct EventToken {
  std::int64_t value;
};
struct Color {  // byte order as published: A, R, G, B
  BYTE a, r, g, b;
};
enum WebResourceContext : int { WEB_RESOURCE_CONTEXT_ALL = 0 };
enum PermissionState : int {
  PERMISSION_STATE_DEFAULT = 0,
  PERMISSION_STATE_ALLOW = 1,
  PERMISSION_STATE_DENY = 2
};
enum ProcessFailedKind : int {
  PROCESS_FAILED_BROWSER_EXITED = 0,
  PROCESS_FAILED_RENDER_EXITED = 1,
  PROCESS_FAILED_RENDER_UNRESPONSIVE = 2,
};

struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
struct ICoreWebView2WebResourceResponse;

// Every handler: one Invoke after IUnknown.
template <typename Sender, typename Args>
struct EventHandler : IUnknown {
  TOVU_WV2_BEGIN(3)
  TOVU_WV2_SLOT(3, Invoke, (Sender * sender, Args* args))
  TOVU_WV2_END(4)
};

// ---- Environment -------------------------------------------------------------------------------
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  static constexpr GUID iid = guid("6c4819f3-c9b7-4260-8127-c9f5bde7f68c");
  TOVU_WV2_BEGIN(3)
  TOVU_WV2_SLOT(3, Invoke, (HRESULT result, ICoreWebView2Controller* controller))
  TOVU_WV2_END(4)
};

struct ICoreWebView2Environment : IUnknown {
  static constexpr GUID iid = guid("b96d755e-0319-4e92-a296-23436f46a1fc");
  TOVU_WV2_BEGIN(3)
  TOVU_WV2_SLOT(3, CreateCoreWebView2Controller,
                (HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler))
  TOVU_WV2_SLOT(4, CreateWebResourceResponse,
                (IStream * content, int status, LPCWSTR reason, LPCWSTR headers,
                 ICoreWebView2WebResourceResponse** response))
  TOVU_WV2_END(5)
};

struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  static constexpr GUID iid = guid("4e8a3389-c9d8-4bd2-b6b5-124fee6cc14d");
  TOVU_WV2_BEGIN(3)
  TOVU_WV2_SLOT(3, Invoke, (HRESULT result, ICoreWebView2Environment* environment))
  TOVU_WV2_END(4)
};

// The runtime's export that creates an environment (what the SDK's loader calls).
using CreateEnvironmentInternal = HRESULT(STDMETHODCALLTYPE*)(
    bool check_running_instance, int runtime_type, LPCWSTR user_data_folder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
inline constexpr const char* CREATE_ENVIRONMENT_EXPORT = "CreateWebViewEnvironmentWithOptionsInternal";

// ---- Controller ------------------------------------------------------------------------------
struct ICoreWebView2Controller : IUnknown {
  static constexpr GUID iid = guid("4d00c0d1-9434-4eb6-8078-8697a560334f");
  TOVU_WV2_BEGIN(3)
  TOVU_WV2_UNUSED(3)  // get_IsVisible
  TOVU_WV2_SLOT(4, put_IsVisible, (BOOL visible))
  TOVU_WV2_UNUSED(5)  // get_Bounds
  TOVU_WV2_SLOT(6, put_Bounds, (RECT bounds))
  TOVU_WV2_UNUSED(7)
  TOVU_WV2_UNUSED(8)
  TOVU_WV2_UNUSED(9)
  TOVU_WV2_UNUSED(10)
  TOVU_WV2_UNUSED(11)
  TOVU_WV2_UNUSED(12)
  TOVU_WV2_UNUSED(13)
  TOVU_WV2_UNUSED(14)
  TOVU_WV2_UNUSED(15)
  TOVU_WV2_UNUSED(16)
  TOVU_WV2_UNUSED(17)
  TOVU_WV2_UNUSED(18)
  TOVU_WV2_UNUSED(19)
  TOVU_WV2_UNUSED(20)
  TOVU_WV2_UNUSED(21)
  TOVU_WV2_UNUSED(22)
  TOVU_WV2_SLOT(23, NotifyParentWindowPositionChanged, ())
  TOVU_WV2_SLOT(24, Close, ())
  TOVU_WV2_SLOT(25, get_CoreWebView2, (ICoreWebView2 * *webview))
  TOVU_WV2_END(26)
};

struct ICoreWebView2Controller2 : ICoreWebView2Controller {
  static constexpr GUID iid = guid("c979903e-d4ca-4228-92eb-47ee3fa96eab");
  TOVU_WV2_BEGIN(ICoreWebView2Controller::slot_count)
  TOVU_WV2_UNUSED(26)  // get_DefaultBackgroundColor
  TOVU_WV2_SLOT(27, put_DefaultBackgroundColor, (Color colour))
  TOVU_WV2_END(28)
};

// ---- Settings ----------------------------------------------------------------------------------
struct ICoreWebView2Settings : IUnknown {
  static constexpr GUID iid = guid("e562e4f0-d7fa-43ac-8d71-c05150499f00");
  TOVU_WV2_BEGIN(3)
  TOVU_WV2_UNUSED(3)  // get_IsScriptEnabled
  TOVU_WV2_UNUSED(4)
  TOVU_WV2_UNUSED(5)  // get_IsWebMessageEnabled
  TOVU_WV2_SLOT(6, put_IsWebMessageEnabled, (BOOL enabled))
  TOVU_WV2_UNUSED(7)  // get_AreDefaultScriptDialogsEnabled
  TOVU_WV2_UNUSED(8)
  TOVU_WV2_UNUSED(9)  // get_IsStatusBarEnabled
  TOVU_WV2_SLOT(10, put_IsStatusBarEnabled, (BOOL enabled))
  TOVU_WV2_UNUSED(11)  // get_AreDevToolsEnabled
  TOVU_WV2_SLOT(12, put_AreDevToolsEnabled, (BOOL enabled))
  TOVU_WV2_UNUSED(13)  // get_AreDefaultContextMenusEnabled
  TOVU_WV2_SLOT(14, put_AreDefaultContextMenusEnabled, (BOOL enabled))
  TOVU_WV2_UNUSED(15)  // get_AreHostObjectsAllowed
  TOVU_WV2_SLOT(16, put_AreHostObjectsAllowed, (BOOL allowed))
  TOVU_WV2_UNUSED(17)  // get_IsZoomControlEnabled
  TOVU_WV2_SLOT(18, put_IsZoomControlEnabled, (BOOL enabled))
  TOVU_WV2_UNUSED(19)  // get_IsBuiltInErrorPageEnabled
  TOVU_WV2_UNUSED(20)
  TOVU_WV2_END(21)
};

struct ICoreWebView2Settings2 : ICoreWebView2Settings {
  static constexpr GUID iid = guid("ee9a0f68-f46c-4e32-ac23-ef8cac224d2a");
  TOVU_WV2_BEGIN(ICoreWebView2Settings::slot_count)
  TOVU_WV2_UNUSED(21)  // get_UserAgent
  TOVU_WV2_UNUSED(22)  // put_UserAgent
  TOVU_WV2_END(23)
};

struct ICoreWebView2Settings3 : ICoreWebView2Settings2 {
  static constexpr GUID iid = guid("fdb5ab74-af33-4854-84f0-0a631deb5eba");
  TOVU_WV2_BEGIN(ICoreWebView2Settings2::slot_count)
  TOVU_WV2_UNUSED(23)  // get_AreBrowserAcceleratorKeysEnabled
  TOVU_WV2_SLOT(24, put_AreBrowserAcceleratorKeysEnabled, (BOOL enabled))
  TOVU_WV2_END(25)
};

struct ICoreWebView2Settings4 : ICoreWebView2Settings3 {
  static constexpr GUID iid = guid("cb56846c-4168-4d53-b04f-03b6d6796ff2");
  TOVU_WV2_BEGIN(ICoreWebView2Settings3::slot_count)
  TOVU_WV2_UNUSED(25)  // get_IsPasswordAutosaveEnabled
  TOVU_WV2_UNUSED(26)
  TOVU_WV2_UNUSED(27)  // get_IsGeneralAutofillEnabled
  TOVU_WV2_UNUSED(28)
  TOVU_WV2_END(29)
};

struct ICoreWebView2Settings5 : ICoreWebView2Settings4 {
  static constexpr GUID iid = guid("183e7052-1d03-43a0-ab99-98e043b66b39");
  TOVU_WV2_BEGIN(ICoreWebView2Settings4::slot_count)
  TOVU_WV2_UNUSED(29)  // get_IsPinchZoomEnabled
  TOVU_WV2_SLOT(30, put_IsPinchZoomEnabled, (BOOL enabled))
  TOVU_WV2_END(31)
};

struct ICoreWebView2Settings6 : ICoreWebView2Settings5 {
  static constexpr GUID iid = guid("11cb3acd-9bc8-43b8-83bf-f40753714f87");
  TOVU_WV2_BEGIN(ICoreWebView2Settings5::slot_count)
  TOVU_WV2_UNUSED(31)  // get_IsSwipeNavigationEnabled
  TOVU_WV2_SLOT(32, put_IsSwipeNavigationEnabled, (BOOL enabled))
  TOVU_WV2_END(33)
};

// ---- Event arguments ---------------------------------------------------------------------------
struct ICoreWebView2NavigationStartingEventArgs : IUnknown {
  static constexpr GUID iid = guid("5b495469-e119-438a-9b18-7604f25f2e49");
  TOVU_WV2_BEGIN(3)
  TOVU_WV2_SLOT(3, get_Uri, (LPWSTR * uri))
  TOVU_WV2_SLOT(4, get_IsUserInitiated, (BOOL * user_initiated))
  TOVU_WV2_UNUSED(5)  // get_IsRedirected
  TOVU_WV2_UNUSED(6)  // get_RequestHeaders
  TOVU_WV2_UNUSED(7)  // get_Cancel
  TOVU_WV2_SLOT(8, put_Cancel, (BOOL cancel))
  TOVU_WV2_END(9)
};

struct ICoreWebView2NavigationCompletedEventArgs : IUnknown {
  static constexpr GUID iid = guid("30d68b7d-20d9-4752-a9ca-ec8448fbb5c1");
  TOVU_WV2_BEGIN(3)
  TOVU_WV2_SLOT(3, get_IsSuccess, (BOOL * success))
  TOVU_WV2_END(4)
};

struct ICoreWebView2NewWindowRequestedEventArgs : IUnknown {
  static constexpr GUID iid = guid("34acb11c-fc37-4418-9132-f9c21d1eafb9");
  TOVU_WV2_BEGIN(3)
  TOVU_WV2_SLOT(3, get_Uri, (LPWSTR * uri))
  TOVU_WV2_UNUSED(4)  // put_NewWindow
  TOVU_WV2_UNUSED(5)  // get_NewWindow
  TOVU_WV2_SLOT(6, put_Handled, (BOOL handled))
  TOVU_WV2_END(7)
};

struct ICoreWebView2PermissionRequestedEventArgs : IUnknown {
  static constexpr GUID iid = guid("973ae2ef-ff18-4894-8fb2-3c758f046810");
  TOVU_WV2_BEGIN(3)
  TOVU_WV2_SLOT(3, get_Uri, (LPWSTR * uri))
  TOVU_WV2_SLOT(4, get_PermissionKind, (int* kind))
  TOVU_WV2_UNUSED(5)  // get_IsUserInitiated
  TOVU_WV2_UNUSED(6)  // get_State
  TOVU_WV2_SLOT(7, put_State, (PermissionState state))
  TOVU_WV2_END(8)
};

struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
  static constexpr GUID iid = guid("0f99a40c-e962-4207-9e92-e3d542eff849");
  TOVU_WV2_BEGIN(3)
  TOVU_WV2_SLOT(3, get_Source, (LPWSTR * source))
  TOVU_WV2_UNUSED(4)  // get_WebMessageAsJson
  TOVU_WV2_SLOT(5, TryGetWebMessageAsString, (LPWSTR * message))
  TOVU_WV2_END(6)
};

struct ICoreWebView2ProcessFailedEventArgs : IUnknown {
  static constexpr GUID iid = guid("8155a9a4-1474-4a86-8cae-151b0fa6b8ca");
  TOVU_WV2_BEGIN(3)
  TOVU_WV2_SLOT(3, get_ProcessFailedKind, (ProcessFailedKind * kind))
  TOVU_WV2_END(4)
};

// Only passed back to the runtime, never called: no slots of its own are declared.
struct ICoreWebView2WebResourceResponse : IUnknown {
  static constexpr GUID iid = guid("aafcc94f-fa27-48fd-97df-830ef75aaec9");
  TOVU_WV2_BEGIN(3)
  TOVU_WV2_END(3)
};

struct ICoreWebView2WebResourceRequest : IUnknown {
  static constexpr GUID iid = guid("97055cd4-512c-4264-8b5f-e3f446cea6a5");
  TOVU_WV2_BEGIN(3)
  TOVU_WV2_SLOT(3, get_Uri, (LPWSTR * uri))
  TOVU_WV2_UNUSED(4)  // put_Uri
  TOVU_WV2_SLOT(5, get_Method, (LPWSTR * method))
  TOVU_WV2_END(6)
};

struct ICoreWebView2WebResourceRequestedEventArgs : IUnknown {
  static constexpr GUID iid = guid("453e667f-12c7-49d4-be6d-ddbe7956f57a");
  TOVU_WV2_BEGIN(3)
  TOVU_WV2_SLOT(3, get_Request, (ICoreWebView2WebResourceRequest * *request))
  TOVU_WV2_UNUSED(4)  // get_Response
  TOVU_WV2_SLOT(5, put_Response, (ICoreWebView2WebResourceResponse * response))
  TOVU_WV2_END(6)
};

// ---- Handlers ----------------------------------------------------------------------------------
struct ICoreWebView2NavigationStartingEventHandler
    : EventHandler<ICoreWebView2, ICoreWebView2NavigationStartingEventArgs> {
  static constexpr GUID iid = guid("9adbe429-f36d-432b-9ddc-f8881fbd76e3");
};
struct ICoreWebView2NavigationCompletedEventHandler
    : EventHandler<ICoreWebView2, ICoreWebView2NavigationCompletedEventArgs> {
  static constexpr GUID iid = guid("d33a35bf-1c49-4f98-93ab-006e0533fe1c");
};
struct ICoreWebView2NewWindowRequestedEventHandler
    : EventHandler<ICoreWebView2, ICoreWebView2NewWindowRequestedEventArgs> {
  static constexpr GUID iid = guid("d4c185fe-c81c-4989-97af-2d3fa7ab5651");
};
struct ICoreWebView2PermissionRequestedEventHandler
    : EventHandler<ICoreWebView2, ICoreWebView2PermissionRequestedEventArgs> {
  static constexpr GUID iid = guid("15e1c6a3-c72a-4df3-91d7-d097fbec6bfd");
};
struct ICoreWebView2WebMessageReceivedEventHandler
    : EventHandler<ICoreWebView2, ICoreWebView2WebMessageReceivedEventArgs> {
  static constexpr GUID iid = guid("57213f19-00e6-49fa-8e07-898ea01ecbd2");
};
struct ICoreWebView2ProcessFailedEventHandler
    : EventHandler<ICoreWebView2, ICoreWebView2ProcessFailedEventArgs> {
  static constexpr GUID iid = guid("79e0aea4-990b-42d9-aa1d-0fcc2e5bc7f1");
};
struct ICoreWebView2WebResourceRequestedEventHandler
    : EventHandler<ICoreWebView2, ICoreWebView2WebResourceRequestedEventArgs> {
  static constexpr GUID iid = guid("ab00b74c-15f1-4646-80e8-e76341d25d71");
};
struct ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler : IUnknown {
  static constexpr GUID iid = guid("b99369f3-9b11-47b5-bc6f-8e7895fcea17");
  TOVU_WV2_BEGIN(3)
  TOVU_WV2_SLOT(3, Invoke, (HRESULT result, LPCWSTR id))
  TOVU_WV2_END(4)
};

// ---- The web view ------------------------------------------------------------------------------
struct ICoreWebView2 : IUnknown {
  static constexpr GUID iid = guid("76eceacb-0462-4d94-ac83-423a6793775e");
  TOVU_WV2_BEGIN(3)
  TOVU_WV2_SLOT(3, get_Settings, (ICoreWebView2Settings * *settings))
  TOVU_WV2_UNUSED(4)  // get_Source
  TOVU_WV2_SLOT(5, Navigate, (LPCWSTR uri))
  TOVU_WV2_UNUSED(6)  // NavigateToString
  TOVU_WV2_SLOT(7, add_NavigationStarting, (ICoreWebView2NavigationStartingEventHandler * h, EventToken* t))
  TOVU_WV2_UNUSED(8)
  TOVU_WV2_UNUSED(9)  // add_ContentLoading
  TOVU_WV2_UNUSED(10)
  TOVU_WV2_UNUSED(11)  // add_SourceChanged
  TOVU_WV2_UNUSED(12)
  TOVU_WV2_UNUSED(13)  // add_HistoryChanged
  TOVU_WV2_UNUSED(14)
  TOVU_WV2_SLOT(15, add_NavigationCompleted,
                (ICoreWebView2NavigationCompletedEventHandler * h, EventToken* t))
  TOVU_WV2_UNUSED(16)
  TOVU_WV2_UNUSED(17)  // add_FrameNavigationStarting
  TOVU_WV2_UNUSED(18)
  TOVU_WV2_UNUSED(19)  // add_FrameNavigationCompleted
  TOVU_WV2_UNUSED(20)
  TOVU_WV2_UNUSED(21)  // add_ScriptDialogOpening
  TOVU_WV2_UNUSED(22)
  TOVU_WV2_SLOT(23, add_PermissionRequested,
                (ICoreWebView2PermissionRequestedEventHandler * h, EventToken* t))
  TOVU_WV2_UNUSED(24)
  TOVU_WV2_SLOT(25, add_ProcessFailed, (ICoreWebView2ProcessFailedEventHandler * h, EventToken* t))
  TOVU_WV2_UNUSED(26)
  TOVU_WV2_SLOT(27, AddScriptToExecuteOnDocumentCreated,
                (LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* h))
  TOVU_WV2_SLOT(28, RemoveScriptToExecuteOnDocumentCreated, (LPCWSTR id))
  TOVU_WV2_UNUSED(29)  // ExecuteScript
  TOVU_WV2_UNUSED(30)  // CapturePreview
  TOVU_WV2_UNUSED(31)  // Reload
  TOVU_WV2_UNUSED(32)  // PostWebMessageAsJson
  TOVU_WV2_SLOT(33, PostWebMessageAsString, (LPCWSTR message))
  TOVU_WV2_SLOT(34, add_WebMessageReceived, (ICoreWebView2WebMessageReceivedEventHandler * h, EventToken* t))
  TOVU_WV2_UNUSED(35)
  TOVU_WV2_UNUSED(36)  // CallDevToolsProtocolMethod
  TOVU_WV2_UNUSED(37)  // get_BrowserProcessId
  TOVU_WV2_UNUSED(38)  // get_CanGoBack
  TOVU_WV2_UNUSED(39)  // get_CanGoForward
  TOVU_WV2_UNUSED(40)  // GoBack
  TOVU_WV2_UNUSED(41)  // GoForward
  TOVU_WV2_UNUSED(42)  // GetDevToolsProtocolEventReceiver
  TOVU_WV2_UNUSED(43)  // Stop
  TOVU_WV2_SLOT(44, add_NewWindowRequested, (ICoreWebView2NewWindowRequestedEventHandler * h, EventToken* t))
  TOVU_WV2_UNUSED(45)
  TOVU_WV2_UNUSED(46)  // add_DocumentTitleChanged
  TOVU_WV2_UNUSED(47)
  TOVU_WV2_UNUSED(48)  // get_DocumentTitle
  TOVU_WV2_UNUSED(49)  // AddHostObjectToScript
  TOVU_WV2_UNUSED(50)  // RemoveHostObjectFromScript
  TOVU_WV2_UNUSED(51)  // OpenDevToolsWindow
  TOVU_WV2_UNUSED(52)  // add_ContainsFullScreenElementChanged
  TOVU_WV2_UNUSED(53)
  TOVU_WV2_UNUSED(54)  // get_ContainsFullScreenElement
  TOVU_WV2_SLOT(55, add_WebResourceRequested,
                (ICoreWebView2WebResourceRequestedEventHandler * h, EventToken* t))
  TOVU_WV2_UNUSED(56)
  TOVU_WV2_SLOT(57, AddWebResourceRequestedFilter, (LPCWSTR uri, WebResourceContext context))
  TOVU_WV2_END(58)
};

}  // namespace tovu::webview2

#include "webview2_facts.hpp"
