#include "ui/StatusAccessible.h"

#include <oleacc.h>

#include <new>

#include "core/Log.h"
#include "core/SystemLibrary.h"
#include "ui/BarWidth.h"
#include "ui/StatusLayout.h"
#include "ui/StatusModel.h"
#include "ui/StatusText.h"

namespace {

// Loaded from the system folder on the first request, so that a run that no
// screen reader looks at pays nothing for them.
struct CAccessibilityApi {
    // decltype takes the signatures from the SDK's declarations without using the functions, so
    // these lines need no import library.
    decltype(&::LresultFromObject) LresultFromObject;
    decltype(&::CreateStdAccessibleObject) CreateStdAccessibleObject;
    decltype(&::SysAllocString) SysAllocString;
};

// May be partly filled after a failed load, so g_loaded, and not a single pointer, tells whether
// the table can be used.
CAccessibilityApi g_api = {};
bool g_loadTried = false;
bool g_loaded = false;

// The first call loads and logs; later calls return the stored result, a failure included, so a
// missing library is not looked for again at each request.
bool LoadAccessibility() {
    if (g_loadTried)
        return g_loaded;
    g_loadTried = true;
    const DWORD start = GetTickCount();
    // The reference that LresultFromObject hands out is marshalled: the
    // window thread becomes a single-threaded apartment (its message loop
    // serves the calls of other processes). Already one, or another kind,
    // leaves it as it is.
    decltype(&::CoInitializeEx) coInitializeEx = nullptr;
    // This value stays in the log when CoInitializeEx itself is not found. The result is only
    // logged: g_loaded does not depend on it.
    HRESULT com = E_NOTIMPL;
    if (ResolveFunction(LoadSystemLibrary("ole32.dll"), "CoInitializeEx", &coInitializeEx))
        com = coInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    HMODULE oleacc = LoadSystemLibrary("oleacc.dll");
    // All three functions are needed; the chain stops at the first one missing.
    g_loaded = ResolveFunction(oleacc, "LresultFromObject", &g_api.LresultFromObject) &&
               ResolveFunction(oleacc, "CreateStdAccessibleObject", &g_api.CreateStdAccessibleObject) &&
               ResolveFunction(LoadSystemLibrary("oleaut32.dll"), "SysAllocString", &g_api.SysAllocString);
    WriteLog(LogLine("accessible")
                 .Text("oleacc", g_loaded ? "loaded" : "missing")
                 .Hex("com", static_cast<uint32_t>(com))
                 .Number("ms", GetTickCount() - start));
    return g_loaded;
}

// The child a VARIANT names now: CHILDID_SELF, a child the phase shows, or
// -1 for anything else.
LONG ChildOf(const VARIANT& id) {
    if (id.vt != VT_I4)
        return -1;
    switch (id.lVal) {
    case CHILDID_SELF:
        return CHILDID_SELF;
    case STATUS_CHILD_TEXT:
        return PhaseRow(g_phase).text != nullptr ? STATUS_CHILD_TEXT : -1;
    case STATUS_CHILD_BAR:
        return PhaseRow(g_phase).bar ? STATUS_CHILD_BAR : -1;
    default:
        return -1;
    }
}

LONG ChildCount() {
    const StatusPhaseRow row = PhaseRow(g_phase);
    return (row.text != nullptr ? 1 : 0) + (row.bar ? 1 : 0);
}

// Roles and states are VT_I4 values too, so they are also returned through this.
void SetChild(VARIANT* out, LONG child) {
    out->vt = VT_I4;
    out->lVal = child;
}

// Gives a new BSTR that the client frees. The length -1 converts the terminating null as well,
// which SysAllocString needs. A text too long for the buffer makes the conversion return 0; the
// callers' buffers of 64 and 8 bytes stay well below 128 characters.
HRESULT GiveText(const char* text, BSTR* out) {
    wchar_t wide[128];
    if (MultiByteToWideChar(CP_ACP, 0, text, -1, wide, sizeof wide / sizeof wide[0]) == 0)
        return E_FAIL;
    *out = g_api.SysAllocString(wide);
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

// Without a standard object the children are still answered, and only what would be passed on to
// it fails.
class CStatusAccessible final : public IAccessible {
public:
    // Takes over the caller's reference to the standard object, so none is added here.
    CStatusAccessible(HWND window, IAccessible* standard) : window_(window), standard_(standard) {}
    CStatusAccessible(const CStatusAccessible&) = delete;
    CStatusAccessible& operator=(const CStatusAccessible&) = delete;

    // May run twice, from DisconnectStatusAccessible and again from the last Release; the null
    // pointer keeps the standard object from being released a second time.
    void Disconnect() {
        window_ = nullptr;
        if (standard_ != nullptr)
            standard_->Release();
        standard_ = nullptr;
    }

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (out == nullptr)
            return E_POINTER;
        // The three interfaces form a single inheritance chain, so one pointer serves for all of
        // them.
        if (IsEqualIID(iid, __uuidof(IUnknown)) || IsEqualIID(iid, __uuidof(IDispatch)) ||
            IsEqualIID(iid, __uuidof(IAccessible))) {
            *out = static_cast<IAccessible*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&references_)); }
    ULONG STDMETHODCALLTYPE Release() override {
        // The count is kept in a local because the member no longer exists after the delete.
        const LONG left = InterlockedDecrement(&references_);
        if (left == 0) {
            Disconnect();
            delete this;
        }
        return static_cast<ULONG>(left);
    }

    // IDispatch: no type information; clients use the vtable.
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        if (count == nullptr)
            return E_POINTER;
        *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
        if (info != nullptr)
            *info = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }

    // IAccessible
    HRESULT STDMETHODCALLTYPE get_accParent(IDispatch** parent) override {
        if (parent == nullptr)
            return E_POINTER;
        *parent = nullptr;
        return Standard() ? standard_->get_accParent(parent) : Unanswered();
    }
    HRESULT STDMETHODCALLTYPE get_accChildCount(LONG* count) override {
        if (count == nullptr)
            return E_POINTER;
        *count = window_ != nullptr ? ChildCount() : 0;
        return window_ != nullptr ? S_OK : RPC_E_DISCONNECTED;
    }
    HRESULT STDMETHODCALLTYPE get_accChild(VARIANT id, IDispatch** child) override {
        if (child == nullptr)
            return E_POINTER;
        *child = nullptr;
        if (window_ == nullptr)
            return RPC_E_DISCONNECTED;
        // S_FALSE with a null child tells the client to go on asking this object with the child's
        // number. CHILDID_SELF is refused like an unknown number, because it is not a child.
        const LONG which = ChildOf(id);
        // The children are simple elements of this object, with no object
        // of their own.
        return which > 0 ? S_FALSE : E_INVALIDARG;
    }
    HRESULT STDMETHODCALLTYPE get_accName(VARIANT id, BSTR* name) override {
        if (name == nullptr)
            return E_POINTER;
        *name = nullptr;
        // Check gives -1 both for an unknown child and for a window that is gone; Failure then
        // tells the two apart.
        switch (Check(id)) {
        case CHILDID_SELF:
            return Standard() ? standard_->get_accName(id, name) : Unanswered();
        case STATUS_CHILD_TEXT: {
            // The longest text, the checking phase's, has 36 characters, so nothing is cut here.
            char text[64];
            FormatStatusText(g_phase, g_serverVersion, text, sizeof text);
            return GiveText(text, name);
        }
        case STATUS_CHILD_BAR:
            return S_FALSE;  // no label of its own, as a progress bar beside its text
        default:
            return Failure();
        }
    }
    HRESULT STDMETHODCALLTYPE get_accValue(VARIANT id, BSTR* value) override {
        if (value == nullptr)
            return E_POINTER;
        *value = nullptr;
        switch (Check(id)) {
        case CHILDID_SELF:
            return Standard() ? standard_->get_accValue(id, value) : Unanswered();
        case STATUS_CHILD_TEXT:
            // The child exists but has no such property, which is a different answer from the one
            // for a number that names nothing.
            return DISP_E_MEMBERNOTFOUND;
        case STATUS_CHILD_BAR: {
            // For example, 450 of 1000 bytes give 45 and the text "45%". The longest, "100%",
            // takes 5 bytes with its null.
            char text[8];
            FormatBarValue(BarPercent(g_receivedBytes, g_updateSize), text, sizeof text);
            return GiveText(text, value);
        }
        default:
            return Failure();
        }
    }
    HRESULT STDMETHODCALLTYPE get_accDescription(VARIANT id, BSTR* description) override {
        return SelfOnly(id, description, &IAccessible::get_accDescription);
    }
    HRESULT STDMETHODCALLTYPE get_accRole(VARIANT id, VARIANT* role) override {
        if (role == nullptr)
            return E_POINTER;
        // Set first, so that a failing answer still leaves the client a valid, empty VARIANT.
        role->vt = VT_EMPTY;
        switch (Check(id)) {
        case CHILDID_SELF:
            return Standard() ? standard_->get_accRole(id, role) : Unanswered();
        case STATUS_CHILD_TEXT:
            SetChild(role, ROLE_SYSTEM_STATICTEXT);
            return S_OK;
        case STATUS_CHILD_BAR:
            SetChild(role, ROLE_SYSTEM_PROGRESSBAR);
            return S_OK;
        default:
            return Failure();
        }
    }
    HRESULT STDMETHODCALLTYPE get_accState(VARIANT id, VARIANT* state) override {
        if (state == nullptr)
            return E_POINTER;
        state->vt = VT_EMPTY;
        const LONG which = Check(id);
        if (which == CHILDID_SELF)
            return Standard() ? standard_->get_accState(id, state) : Unanswered();
        if (which < 0)
            return Failure();
        LONG flags = STATE_SYSTEM_READONLY;
        // This tests the visible style of the window and its parents; a window merely covered by
        // others does not count as invisible.
        if (!IsWindowVisible(window_))
            flags |= STATE_SYSTEM_INVISIBLE;
        SetChild(state, flags);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_accHelp(VARIANT id, BSTR* help) override {
        return SelfOnly(id, help, &IAccessible::get_accHelp);
    }
    HRESULT STDMETHODCALLTYPE get_accHelpTopic(BSTR* file, VARIANT id, LONG* topic) override {
        if (file == nullptr || topic == nullptr)
            return E_POINTER;
        *file = nullptr;
        *topic = 0;
        const LONG which = Check(id);
        if (which == CHILDID_SELF)
            return Standard() ? standard_->get_accHelpTopic(file, id, topic) : Unanswered();
        return which < 0 ? Failure() : DISP_E_MEMBERNOTFOUND;
    }
    HRESULT STDMETHODCALLTYPE get_accKeyboardShortcut(VARIANT id, BSTR* shortcut) override {
        return SelfOnly(id, shortcut, &IAccessible::get_accKeyboardShortcut);
    }
    HRESULT STDMETHODCALLTYPE get_accFocus(VARIANT* focus) override {
        if (focus == nullptr)
            return E_POINTER;
        focus->vt = VT_EMPTY;
        // The children are painted, not windows of their own, so focus is left to the standard
        // object.
        return Standard() ? standard_->get_accFocus(focus) : Unanswered();
    }
    HRESULT STDMETHODCALLTYPE get_accSelection(VARIANT* selection) override {
        if (selection == nullptr)
            return E_POINTER;
        selection->vt = VT_EMPTY;
        return Standard() ? standard_->get_accSelection(selection) : Unanswered();
    }
    HRESULT STDMETHODCALLTYPE get_accDefaultAction(VARIANT id, BSTR* action) override {
        return SelfOnly(id, action, &IAccessible::get_accDefaultAction);
    }
    HRESULT STDMETHODCALLTYPE accSelect(LONG flags, VARIANT id) override {
        const LONG which = Check(id);
        if (which == CHILDID_SELF)
            return Standard() ? standard_->accSelect(flags, id) : Unanswered();
        return which < 0 ? Failure() : DISP_E_MEMBERNOTFOUND;
    }
    HRESULT STDMETHODCALLTYPE accLocation(LONG* left, LONG* top, LONG* width, LONG* height, VARIANT id) override {
        if (left == nullptr || top == nullptr || width == nullptr || height == nullptr)
            return E_POINTER;
        *left = *top = *width = *height = 0;
        const LONG which = Check(id);
        if (which == CHILDID_SELF)
            return Standard() ? standard_->accLocation(left, top, width, height, id) : Unanswered();
        if (which < 0)
            return Failure();
        RECT place;
        // The rectangle is computed from the current phase and client area, and this can fail
        // although Check accepted the child.
        const bool shown = which == STATUS_CHILD_TEXT ? StatusTextRect(&place) : StatusBarRect(&place);
        if (!shown)
            return E_FAIL;
        POINT corner = {place.left, place.top};
        // Only the corner is converted; the size is taken from the client rectangle.
        ClientToScreen(window_, &corner);
        *left = corner.x;
        *top = corner.y;
        *width = place.right - place.left;
        *height = place.bottom - place.top;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE accNavigate(LONG direction, VARIANT start, VARIANT* end) override {
        if (end == nullptr)
            return E_POINTER;
        end->vt = VT_EMPTY;
        const LONG from = Check(start);
        if (from < 0)
            return Failure();
        const LONG count = ChildCount();
        // 0 is no child, so a direction not handled below, such as up or down from a child, ends
        // in S_FALSE.
        LONG to = 0;
        if (from == CHILDID_SELF) {
            // Moves to neighbours of the client area lead outside this object, so the standard
            // object answers them.
            if (direction != NAVDIR_FIRSTCHILD && direction != NAVDIR_LASTCHILD)
                return Standard() ? standard_->accNavigate(direction, start, end) : Unanswered();
            to = direction == NAVDIR_FIRSTCHILD ? 1 : count;
        } else if (direction == NAVDIR_NEXT) {
            to = from + 1;
        } else if (direction == NAVDIR_PREVIOUS) {
            to = from - 1;
        }
        // While downloading, next from the text goes from 1 to 2, and next from the bar gives 3,
        // beyond the count of 2. When idle the count is 0, so first child (1) and last child (0)
        // both find nothing.
        if (to < 1 || to > count)
            return S_FALSE;
        SetChild(end, to);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE accHitTest(LONG x, LONG y, VARIANT* hit) override {
        if (hit == nullptr)
            return E_POINTER;
        hit->vt = VT_EMPTY;
        if (window_ == nullptr)
            return RPC_E_DISCONNECTED;
        POINT at = {x, y};
        // Clients pass screen coordinates, while the layout's rectangles are in client
        // coordinates.
        ScreenToClient(window_, &at);
        RECT place;
        // A point outside the client area is no hit: S_FALSE, with the VARIANT left empty.
        if (!GetClientRect(window_, &place) || !PtInRect(&place, at))
            return S_FALSE;
        // The text is drawn over the bar, so it is what is found there.
        if (StatusTextRect(&place) && PtInRect(&place, at))
            SetChild(hit, STATUS_CHILD_TEXT);
        else if (StatusBarRect(&place) && PtInRect(&place, at))
            SetChild(hit, STATUS_CHILD_BAR);
        else
            SetChild(hit, CHILDID_SELF);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE accDoDefaultAction(VARIANT id) override {
        const LONG which = Check(id);
        if (which == CHILDID_SELF)
            return Standard() ? standard_->accDoDefaultAction(id) : Unanswered();
        return which < 0 ? Failure() : DISP_E_MEMBERNOTFOUND;
    }
    // Names and values follow from the update's state, so clients cannot set them.
    HRESULT STDMETHODCALLTYPE put_accName(VARIANT, BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_accValue(VARIANT, BSTR) override { return E_NOTIMPL; }

private:
    // Private, so that the object can be destroyed only through Release.
    ~CStatusAccessible() = default;

    // standard_ can be null while the window exists, when the system did not make that object.
    bool Standard() const { return window_ != nullptr && standard_ != nullptr; }

    // The child named, or -1 when there is no such child now or the window
    // is gone.
    LONG Check(const VARIANT& id) const { return window_ != nullptr ? ChildOf(id) : -1; }
    HRESULT Failure() const { return window_ != nullptr ? E_INVALIDARG : RPC_E_DISCONNECTED; }
    // What the client area itself answers without the standard object: the
    // window is gone, or the system would not make that object.
    HRESULT Unanswered() const { return window_ != nullptr ? E_FAIL : RPC_E_DISCONNECTED; }

    // A text that only the standard object has, for the client area itself.
    HRESULT SelfOnly(VARIANT id, BSTR* out, HRESULT (STDMETHODCALLTYPE IAccessible::*get)(VARIANT, BSTR*)) {
        if (out == nullptr)
            return E_POINTER;
        *out = nullptr;
        const LONG which = Check(id);
        // get names an IAccessible method; called through standard_, it is dispatched virtually to
        // the standard object's version.
        if (which == CHILDID_SELF)
            return Standard() ? (standard_->*get)(id, out) : Unanswered();
        return which < 0 ? Failure() : DISP_E_MEMBERNOTFOUND;
    }

    // Starts at 1 for the reference g_object holds, given up in DisconnectStatusAccessible.
    LONG references_ = 1;
    HWND window_;
    // Owned, may be null; released in Disconnect.
    IAccessible* standard_;
};

// The window's own reference; clients hold theirs.
CStatusAccessible* g_object = nullptr;

}  // namespace

bool AnswerGetObject(HWND window, WPARAM flags, LPARAM objectId, LRESULT* result) {
    // Only the low 32 bits are compared: OBJID_CLIENT is negative, and its upper half in a 64-bit
    // LPARAM may or may not be sign-extended. The identifier is tested first, so requests for
    // other objects load nothing.
    if (static_cast<DWORD>(objectId) != static_cast<DWORD>(OBJID_CLIENT) || !LoadAccessibility())
        return false;
    if (g_object == nullptr) {
        IAccessible* standard = nullptr;
        if (FAILED(g_api.CreateStdAccessibleObject(window, OBJID_CLIENT, __uuidof(IAccessible),
                                                   reinterpret_cast<void**>(&standard))))
            standard = nullptr;
        g_object = new (std::nothrow) CStatusAccessible(window, standard);
        if (g_object == nullptr) {
            // No object took over the reference, so it is released here.
            if (standard != nullptr)
                standard->Release();
            return false;
        }
    }
    // The client's references are separate from the one in g_object, so the same object can serve
    // later requests.
    const LRESULT answer = g_api.LresultFromObject(__uuidof(IAccessible), flags, static_cast<IAccessible*>(g_object));
    // A failure comes back as an HRESULT in the same value, so it is cast to 32 bits to make its
    // sign count.
    if (FAILED(static_cast<HRESULT>(answer)))
        return false;
    *result = answer;
    return true;
}

void DisconnectStatusAccessible() {
    if (g_object == nullptr)
        return;
    // Disconnect comes before Release, because the object lives on when a client still holds it
    // and must no longer use the window.
    g_object->Disconnect();
    g_object->Release();
    g_object = nullptr;
}
