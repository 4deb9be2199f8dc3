// The exported text functions as the engine library sees them: "qv.dll" next to this executable
// is loaded at run time and binds them to the executable's definitions.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "shell/exports.h"

namespace {

// Builds the path from the count readlink returns, because readlink writes no terminating zero. An
// executable at /opt/t/run gives "/opt/t", without the final slash, so the caller adds its own. A
// failed read gives an empty text.
std::string OwnFolder() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) {
    return {};
  }
  std::string exe(path, static_cast<std::size_t>(length));
  return exe.substr(0, exe.rfind('/'));
}

class EngineLibraryTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::string path = OwnFolder() + "/qv.dll";
    // RTLD_NOW binds every function reference during the load, so a function the executable does
    // not export makes dlopen fail here and not in the middle of a test. RTLD_LOCAL keeps the
    // library's own symbols out of the global scope that the RTLD_DEFAULT lookups search.
    library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    const char* error = library_ == nullptr ? dlerror() : nullptr;
    ASSERT_NE(library_, nullptr) << path << ": " << (error != nullptr ? error : "");
  }
  // Also runs after the assertion in SetUp has failed, when there is no handle to close.
  void TearDown() override {
    if (library_ != nullptr) {
      dlclose(library_);
    }
  }

  template <typename F>
  F* Find(const char* name) {
    // F is a plain function type, so Find<void(void*)> returns a void (*)(void*). An absent name
    // gives null, which callers must rule out before they call.
    return reinterpret_cast<F*>(dlsym(library_, name));
  }

  void* library_ = nullptr;
};

TEST_F(EngineLibraryTest, EntryPointCallsTheExportedFunctions) {
  auto* entry_point = Find<void(void*)>("EntryPoint");
  auto* results = Find<const char*()>("QvResults");
  ASSERT_NE(entry_point, nullptr);
  ASSERT_NE(results, nullptr);

  int instance = 0;
  // Has to run before results(), since the entry point is what clears and fills the text returned
  // there.
  entry_point(&instance);

  char pointer[32];
  std::snprintf(pointer, sizeof pointer, "%p", static_cast<void*>(&instance));
  EXPECT_EQ(std::string(results()),
            "instance=" + std::string(pointer) + "\n" +
                "ResourceKeyToWString=ui/img/logo\\u00FF.png\n"
                "ResourceKeyToWStringPath=ui/img/\n"
                "ResourceKeyToWStringPath(no folder)=\n"
                "WStringToUTF8(view)=A\\xC3\\xA9\\xE2\\x82\\xAC\\xF0\\x9F\\x98\\x80\n"
                "WStringToUTF8(append)=x\\xEF\\xBF\\xBDA\\xED\\xB0\\x80\n"
                "find_last_of=6\n"
                "find_last_of(absent)=ffffffffffffffff\n");
}

// The library defines none of the five names itself; each of its references is bound to the
// executable's definition, found under the name of the declared signature.
TEST_F(EngineLibraryTest, FunctionsResolveFromTheExecutable) {
  auto* entry_point = Find<void(void*)>("EntryPoint");
  auto* imports = Find<const void* const*()>("QvImports");
  ASSERT_NE(entry_point, nullptr);
  ASSERT_NE(imports, nullptr);
  // The import table holds nulls until the entry point has run; the instance value plays no part
  // here.
  entry_point(nullptr);

  struct Export {
    const char* symbol;
    const void* definition;
  };
  // The order must match the slots that the entry point fills, since both are compared by index.
  // The casts pick one of the two WStringToUTF8 overloads.
  const Export exports[] = {
      {"_Z20ResourceKeyToWStringB5cxx1116SResourceKeyView",
       reinterpret_cast<const void*>(&ResourceKeyToWString)},
      {"_Z24ResourceKeyToWStringPathB5cxx1116SResourceKeyView",
       reinterpret_cast<const void*>(&ResourceKeyToWStringPath)},
      {"_Z13WStringToUTF8B5cxx11St17basic_string_viewIDsSt11char_traitsIDsEE",
       reinterpret_cast<const void*>(
           static_cast<std::u8string (*)(std::u16string_view)>(&WStringToUTF8))},
      {"_Z13WStringToUTF8PKDsyRNSt7__cxx1112basic_stringIDuSt11char_traitsIDuESaIDuEEE",
       reinterpret_cast<const void*>(
           static_cast<void (*)(const char16_t*, unsigned long long, std::u8string&)>(
               &WStringToUTF8))},
      {"_Z12find_last_ofPKcjc", reinterpret_cast<const void*>(&find_last_of)},
  };
  for (std::size_t i = 0; i < std::size(exports); ++i) {
    const Export& e = exports[i];
    EXPECT_EQ(dlsym(RTLD_DEFAULT, e.symbol), e.definition) << e.symbol;
    EXPECT_EQ(dlsym(library_, e.symbol), nullptr) << e.symbol << " is defined in the library";
    EXPECT_EQ(imports()[i], e.definition) << e.symbol;
  }
}

}  // namespace
