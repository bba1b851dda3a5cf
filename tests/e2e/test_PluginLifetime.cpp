// The built VST3 plug-ins in a batch host that makes instances and loads modules over and
// over in one process, as a host that runs a plug-in per file does: an instance that ends
// leaves no mapping of the shared block behind, and a module that is unloaded leaves
// neither its threads nor more than a few kilobytes of memory. The host here is plain
// dlopen and the VST3 interfaces, with no JUCE of its own, so everything it sees grow
// belongs to the plug-ins.

#include "../support/TempHome.h"

#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivsthostapplication.h>
#include <pluginterfaces/vst/ivstmessage.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace
{
namespace Vst = Steinberg::Vst;
using Steinberg::FUnknown;
using Steinberg::IPluginFactory;
using Steinberg::kResultOk;
using Steinberg::kResultTrue;

constexpr int instancesPerPlugin = 200;
constexpr int measuredLoads = 40;
// Loads before the measure: the first ones fill the C library's caches (locale, fonts, the
// allocator's arenas for new threads), which a leak test must not count.
constexpr int warmUpLoads = 4;
constexpr long allowedGrowthPerLoadKb = 32;

bool sameIid(const void* a, const void* b)
{
    return std::memcmp(a, b, sizeof(Steinberg::TUID)) == 0;
}

// The least host a JUCE plug-in accepts: a name, and no messages of its own.
class HostContext : public Vst::IHostApplication
{
public:
    Steinberg::tresult PLUGIN_API getName(Vst::String128 name) override
    {
        const char16_t text[] = u"lifetime test";
        std::memcpy(name, text, sizeof text);
        return kResultOk;
    }
    Steinberg::tresult PLUGIN_API createInstance(Steinberg::TUID, Steinberg::TUID, void** obj) override
    {
        *obj = nullptr;
        return Steinberg::kNotImplemented;
    }
    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** obj) override
    {
        if (sameIid(iid, Vst::IHostApplication_iid) || sameIid(iid, Steinberg::FUnknown_iid))
        {
            *obj = static_cast<Vst::IHostApplication*>(this);
            return kResultOk;
        }
        *obj = nullptr;
        return Steinberg::kNoInterface;
    }
    Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
    Steinberg::uint32 PLUGIN_API release() override { return 1; }
};

template <typename Interface> Interface* query(FUnknown* object, const Steinberg::TUID iid)
{
    void* result = nullptr;
    if (object == nullptr || object->queryInterface(iid, &result) != kResultOk)
        return nullptr;
    return static_cast<Interface*>(result);
}

// One load of a plug-in's module: entry, factory, and on destruction exit and unload.
class Vst3Module
{
public:
    explicit Vst3Module(const char* binary)
    {
        handle = ::dlopen(binary, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr)
        {
            ADD_FAILURE() << ::dlerror();
            return;
        }
        using Entry = bool (*)(void*);
        using GetFactory = IPluginFactory* (*)();
        auto entry = reinterpret_cast<Entry>(::dlsym(handle, "ModuleEntry"));
        auto getFactory = reinterpret_cast<GetFactory>(::dlsym(handle, "GetPluginFactory"));
        if (entry == nullptr || getFactory == nullptr || !entry(handle))
        {
            ADD_FAILURE() << binary << " is no VST3 module";
            return;
        }
        entered = true;
        factory = getFactory();
        if (factory == nullptr)
            ADD_FAILURE() << binary << " gives no factory";
    }

    ~Vst3Module()
    {
        if (factory != nullptr)
            factory->release();
        if (entered)
            reinterpret_cast<bool (*)()>(::dlsym(handle, "ModuleExit"))();
        if (handle != nullptr)
            ::dlclose(handle);
    }

    Vst3Module(const Vst3Module&) = delete;
    Vst3Module& operator=(const Vst3Module&) = delete;

    bool loaded() const { return factory != nullptr; }

    // A plug-in as a host opens it: component and controller, initialised and connected.
    class Instance
    {
    public:
        Instance(IPluginFactory& factory, HostContext& host)
        {
            Steinberg::PClassInfo info {};
            for (Steinberg::int32 i = 0; i < factory.countClasses(); ++i)
                if (factory.getClassInfo(i, &info) == kResultOk &&
                    std::strcmp(info.category, kVstAudioEffectClass) == 0)
                    break;
            void* made = nullptr;
            if (factory.createInstance(info.cid, Vst::IComponent_iid, &made) != kResultOk || made == nullptr)
                return;
            component = static_cast<Vst::IComponent*>(made);
            if (component->initialize(&host) != kResultOk)
                return;
            Steinberg::TUID controllerId {};
            made = nullptr;
            if (component->getControllerClassId(controllerId) == kResultTrue &&
                factory.createInstance(controllerId, Vst::IEditController_iid, &made) == kResultOk)
            {
                controller = static_cast<Vst::IEditController*>(made);
                controller->initialize(&host);
                componentPoint = query<Vst::IConnectionPoint>(component, Vst::IConnectionPoint_iid);
                controllerPoint = query<Vst::IConnectionPoint>(controller, Vst::IConnectionPoint_iid);
                if (componentPoint != nullptr && controllerPoint != nullptr)
                {
                    componentPoint->connect(controllerPoint);
                    controllerPoint->connect(componentPoint);
                }
            }
            ready = true;
        }

        ~Instance()
        {
            if (componentPoint != nullptr && controllerPoint != nullptr)
            {
                componentPoint->disconnect(controllerPoint);
                controllerPoint->disconnect(componentPoint);
            }
            for (FUnknown* point :
                 { static_cast<FUnknown*>(componentPoint), static_cast<FUnknown*>(controllerPoint) })
                if (point != nullptr)
                    point->release();
            if (controller != nullptr)
            {
                controller->terminate();
                controller->release();
            }
            if (component != nullptr)
            {
                component->terminate();
                component->release();
            }
        }

        Instance(const Instance&) = delete;
        Instance& operator=(const Instance&) = delete;

        bool ready = false;

    private:
        Vst::IComponent* component = nullptr;
        Vst::IEditController* controller = nullptr;
        Vst::IConnectionPoint* componentPoint = nullptr;
        Vst::IConnectionPoint* controllerPoint = nullptr;
    };

    std::unique_ptr<Instance> instantiate(HostContext& host)
    {
        return std::make_unique<Instance>(*factory, host);
    }

private:
    void* handle = nullptr;
    bool entered = false;
    IPluginFactory* factory = nullptr;
};

bool moduleStillLoaded(const char* binary)
{
    void* handle = ::dlopen(binary, RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr)
        ::dlclose(handle);
    return handle != nullptr;
}

// What the kernel says of this process, read apart from anything the plug-ins report.
int mappingsOf(const std::string& pathPrefix)
{
    std::ifstream maps("/proc/self/maps");
    int count = 0;
    for (std::string line; std::getline(maps, line);)
        if (const auto at = line.find('/');
            at != std::string::npos && line.compare(at, pathPrefix.size(), pathPrefix) == 0)
            ++count;
    return count;
}

long anonymousKb()
{
    std::ifstream rollup("/proc/self/smaps_rollup");
    for (std::string line; std::getline(rollup, line);)
        if (line.rfind("Anonymous:", 0) == 0)
            return std::stol(line.substr(std::strlen("Anonymous:")));
    ADD_FAILURE() << "no Anonymous line in /proc/self/smaps_rollup";
    return 0;
}

int threadCount()
{
    int count = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

// A thread that was told to end may still be on its way out: wait for the count, with a
// guard against a hang.
int threadCountOnceSettled(int expected)
{
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int count = threadCount();
    while (count != expected && std::chrono::steady_clock::now() < giveUp)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        count = threadCount();
    }
    return count;
}

struct Plugin
{
    const char* name;
    const char* binary;
};

void PrintTo(const Plugin& plugin, std::ostream* out)
{
    *out << plugin.name;
}

class PluginLifetime : public ::testing::TestWithParam<Plugin>
{
protected:
    tq::test::TempHome home;
    HostContext host;
    std::string blockPrefix = (home.path() / ".local/share/Tonequill/shared-v").string();
};

TEST_P(PluginLifetime, InstancesLeaveNoMappingOfTheBlock)
{
    Vst3Module module(GetParam().binary);
    ASSERT_TRUE(module.loaded());
    {
        // The measure must see a mapping where there is one, or its zero below says nothing.
        auto live = module.instantiate(host);
        ASSERT_TRUE(live->ready);
        ASSERT_EQ(mappingsOf(blockPrefix), 1) << "the live instance maps the block once";
    }
    for (int i = 0; i < instancesPerPlugin; ++i)
        ASSERT_TRUE(module.instantiate(host)->ready) << "instance " << i;
    EXPECT_EQ(mappingsOf(blockPrefix), 0);
}

TEST_P(PluginLifetime, UnloadedModulesLeaveNoThreadAndLittleMemory)
{
    const char* binary = GetParam().binary;
    const int threadsBefore = threadCount();
    auto loadOnce = [&]
    {
        {
            Vst3Module module(binary);
            ASSERT_TRUE(module.loaded());
            ASSERT_TRUE(module.instantiate(host)->ready);
        }
        ASSERT_FALSE(moduleStillLoaded(binary)) << "the module stayed loaded, so its unload is not measured";
        ASSERT_EQ(threadCountOnceSettled(threadsBefore), threadsBefore) << "a thread outlived its module";
    };
    for (int i = 0; i < warmUpLoads; ++i)
        ASSERT_NO_FATAL_FAILURE(loadOnce());
    const long before = anonymousKb();
    for (int i = 0; i < measuredLoads; ++i)
        ASSERT_NO_FATAL_FAILURE(loadOnce());
    const long growthPerLoadKb = (anonymousKb() - before) / measuredLoads;
    EXPECT_LT(growthPerLoadKb, allowedGrowthPerLoadKb) << "KB of anonymous memory per load and unload";
    EXPECT_EQ(mappingsOf(blockPrefix), 0);
    std::printf("%s: %ld KB of anonymous memory kept per module load\n", GetParam().name, growthPerLoadKb);
}

INSTANTIATE_TEST_SUITE_P(BothPlugins, PluginLifetime,
                         ::testing::Values(Plugin { "Receiver", TQ_RECEIVER_VST3 },
                                           Plugin { "Master", TQ_MASTER_VST3 }),
                         [](const auto& info) { return std::string(info.param.name); });
} // namespace
