// The native script class: atoms, the script that publishes a passport to the page as
// Window.this.<class>, and the call of a native method with the page's arguments.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/ui/engine_internal.h"
#include "platform/ui/headless.h"
#include "platform/win32/text.h"

namespace {

// Connects native objects to page script by name. Names are interned as numbered atoms, and a
// passport describes a class and its methods with those atoms. PageBootstrapScript turns the
// passport into script that defines frozen forwarding functions, and InvokeNativeMethod resolves a
// class and method name against the asset's passport again before calling the function. The atom
// table is shared by all threads under its own mutex.
struct AtomTable {
  std::mutex mutex;
  std::unordered_map<std::string, som_atom_t> atoms;
  std::vector<std::unique_ptr<std::string>> names;  // atom n is names[n - 1]
};

AtomTable& Atoms() {
  static AtomTable* table = new AtomTable;  // lives as long as the process: names are handed out
  return *table;
}

// Goes through a string VALUE so that ValueToJavaScript does the quoting and escaping, which lets
// a name be pasted into script text.
std::string Quoted(const std::string& text) {
  VALUE v{};
  const std::u16string wide = platform::Utf8ToUtf16(text);
  ValueStringDataSet(&v, wide.c_str(), static_cast<UINT>(wide.size()), UT_STRING_STRING);
  std::string out = platform::ui::ValueToJavaScript(v);
  ValueClear(&v);
  return out;
}

// Window.this for the page. Calls go to the message handler "orvix" as JSON texts; BigInt
// arguments travel as numbers (or as decimal text beyond 2^53).
constexpr const char kBootstrap[] = R"js((function () {
  'use strict';
  const handler = window.webkit.messageHandlers.orvix;
  const send = (message) => handler.postMessage(JSON.stringify(message, (key, value) =>
      typeof value === 'bigint'
          ? (Number.isSafeInteger(Number(value)) ? Number(value) : value.toString())
          : value));
  const self = {
    close() { return send({op: 'close'}); },
    minimize() { return send({op: 'minimize'}); },
  };
  const classes = @CLASSES@;
  for (const name of Object.keys(classes)) {
    const methods = {};
    for (const method of classes[name]) {
      methods[method] = (...args) => send({op: 'call', cls: name, method: method, args: args});
    }
    self[name] = Object.freeze(methods);
  }
  Object.defineProperty(Window, 'this', {value: Object.freeze(self), enumerable: true});
  document.addEventListener('mousedown', (event) => {
    if (event.button === 0 && event.target instanceof Element &&
        event.target.closest('[role="window-caption"]')) {
      send({op: 'drag'});
    }
  }, true);
})();
)js";

}  // namespace

som_atom_t SciterAtomValue(const char* name) {
  if (name == nullptr) return 0;
  AtomTable& table = Atoms();
  std::lock_guard lock(table.mutex);
  // The first name gets 1, which leaves 0 free to mean no atom. A known name keeps its old number
  // and the table does not grow.
  auto [it, inserted] = table.atoms.try_emplace(name, table.names.size() + 1);
  if (inserted) table.names.push_back(std::make_unique<std::string>(name));
  return it->second;
}

const char* SciterAtomNameCB(som_atom_t atom) {
  AtomTable& table = Atoms();
  std::lock_guard lock(table.mutex);
  if (atom == 0 || atom > table.names.size()) return nullptr;
  // The string sits in its own heap block, so the pointer stays valid when the vector grows.
  return table.names[atom - 1]->c_str();
}

namespace platform::ui::detail {

// For class app with methods open and save, the inserted text is {app:[open,save]} with each name
// quoted. Without a passport or a known class name it is {}, and the page gets only close and
// minimize.
std::string PageBootstrapScript(const som_passport_t* passport) {
  std::string classes = "{";
  if (passport != nullptr) {
    const char* className = SciterAtomNameCB(passport->name);
    if (className != nullptr) {
      classes += Quoted(className) + ":[";
      for (std::size_t i = 0; i < passport->n_methods; ++i) {
        const char* method = SciterAtomNameCB(passport->methods[i].name);
        if (method == nullptr) continue;
        // Looks at the text, not at i, since methods with unknown names are skipped: if the first
        // is skipped, the second must not start with a comma.
        if (classes.back() != '[') classes += ",";
        classes += Quoted(method);
      }
      classes += "]";
    }
  }
  classes += "}";
  std::string script = kBootstrap;
  // 9 is the length of the placeholder. It must stay in kBootstrap, because replace throws when
  // find returns npos.
  script.replace(script.find("@CLASSES@"), 9, classes);
  return script;
}

bool InvokeNativeMethod(som_asset_t* asset, std::string_view className, std::string_view method,
                        const VALUE& args, VALUE* result, std::string* error) {
  const std::string qualified = std::string(className) + "." + std::string(method);
  som_passport_t* passport =
      asset != nullptr && asset->isa != nullptr ? asset->isa->asset_get_passport(asset) : nullptr;
  const char* published = passport != nullptr ? SciterAtomNameCB(passport->name) : nullptr;
  // The name is compared with the passport on each call, so a call naming another class is refused
  // before any method lookup.
  if (published == nullptr || className != published) {
    *error = "no native class " + std::string(className);
    return false;
  }
  const som_method_def_t* def = nullptr;
  for (std::size_t i = 0; i < passport->n_methods && def == nullptr; ++i) {
    const char* name = SciterAtomNameCB(passport->methods[i].name);
    if (name != nullptr && method == name) def = &passport->methods[i];
  }
  if (def == nullptr || def->func == nullptr) {
    *error = "no native method " + qualified;
    return false;
  }
  // Missing arguments are undefined, so a method never reads past what it declares.
  INT given = 0;
  ValueElementsCount(&args, &given);
  // With 1 argument given and 3 declared, argv has 3 entries, the last two undefined. With 5 given
  // and 3 declared, all 5 are passed on.
  const std::size_t count = std::max<std::size_t>(given, def->params);
  std::vector<VALUE> argv(count, VALUE{T_UNDEFINED, 0, 0});
  for (INT i = 0; i < given; ++i) ValueNthElementValue(&args, i, &argv[i]);
  // Clears what result held, so the caller must pass an initialised VALUE.
  ValueClear(result);
  // The extra reference keeps the asset alive if the method makes its owner let go of it, for
  // instance by closing the window.
  asset->isa->asset_add_ref(asset);
  const SBOOL ok = def->func(asset, static_cast<UINT>(count), argv.data(), result);
  asset->isa->asset_release(asset);
  // The arguments belong to this function, so a method must copy what it wants to keep.
  for (VALUE& v : argv) ValueClear(&v);
  if (!ok) {
    *error = qualified + " failed";
    return false;
  }
  return true;
}

}  // namespace platform::ui::detail
