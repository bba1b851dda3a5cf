-- Runs in Ardour's headless Lua session (ardour7-lua) on its dummy backend. Measures what
-- every route of the table below sends out, first without a plug-in and then with ours
-- inserted, so the caller can compare the two.
--   TQ_PLUGIN_TYPE  VST3 or LV2       TQ_SESSION_DIR  an empty folder
--   TQ_SECONDS      length of each measurement
-- Prints "layout NAME IN OUT" for the channels Ardour gave each plug-in, and
-- "level NAME off|on MS1 MS2" for the mean square of each of the route's two outputs.
--
-- Each route's outputs go to a stereo bus of its own instead of the master, and a Lua DSP
-- probe there (ardour_mono_probe.lua) measures them: what the route sends after its fader
-- and panner, which is what an export of the route alone would hold. Ardour's own export is
-- not used: in Ardour 7.3 it crashes the session by itself (heap faults while it reads the
-- export preset) too often for a check that has to pass every time.
io.stdout:setvbuf("no")

local ptype = os.getenv("TQ_PLUGIN_TYPE") == "LV2" and ARDOUR.PluginType.LV2 or ARDOUR.PluginType.VST3
local dir = assert(os.getenv("TQ_SESSION_DIR"), "TQ_SESSION_DIR not set")
local seconds = tonumber(os.getenv("TQ_SECONDS") or "2")
local rate = 48000

-- name, input channels, strict I/O, plug-in, a bus (true) or a track
local rows = {
  { "MonoStrict", 1, true, "Tonequill Receiver", false },
  { "MonoLoose", 1, false, "Tonequill Receiver", false },
  { "Stereo", 2, true, "Tonequill Receiver", false },
  { "BusStrict", 1, true, "Tonequill Master", true },
  { "BusLoose", 1, false, "Tonequill Master", true },
}

ARDOUR.config():set_hide_dummy_backend(false)
assert(AudioEngine:set_backend("None (Dummy)", "", ""), "no dummy backend")
AudioEngine:set_device_name("Uniform White Noise")
assert(create_session(dir, "mono", rate), "cannot create the session")
print("session created")

local function newBus(inputs, name)
  local list = Session:new_audio_route(inputs, 2, nil, 1, name, ARDOUR.PresentationInfo.Flag.AudioBus,
                                       ARDOUR.PresentationInfo.max_order)
  local bus = list:front()
  assert(bus ~= nil and not bus:isnil(), "cannot make " .. name)
  return bus
end

local capture = 1
local routes, probes = {}, {}
for _, row in ipairs(rows) do
  local name, channels, strict, isBus = row[1], row[2], row[3], row[5]
  local route
  if isBus then
    route = newBus(channels, name)
  else
    route = Session:new_audio_track(channels, 2, nil, 1, name, ARDOUR.PresentationInfo.max_order,
                                    ARDOUR.TrackMode.Normal, false, false):front()
    assert(route ~= nil and not route:isnil(), "cannot make " .. name)
    route:to_track():monitoring_control():set_value(ARDOUR.MonitorChoice.MonitorInput,
                                                    PBD.GroupControlDisposition.NoGroup)
  end
  route:set_strict_io(strict)
  for c = 0, channels - 1 do
    local port = route:input():audio(c)
    port:disconnect_all()
    assert(port:connect("system:capture_" .. capture) == 0, "cannot connect system:capture_" .. capture)
    capture = capture + 1
  end

  local probeBus = newBus(2, name .. "Probe")
  probeBus:set_strict_io(true)
  for c = 0, 1 do
    local out = route:output():audio(c)
    out:disconnect_all()
    assert(out:connect(probeBus:input():audio(c):name()) == 0, "cannot connect " .. name .. " to its probe")
    probeBus:output():audio(c):disconnect_all()
  end
  local probe = ARDOUR.LuaAPI.new_luaproc(Session, "Tonequill Level Probe")
  assert(not probe:isnil(), "no level probe")
  assert(probeBus:add_processor_by_index(probe, 0, nil, true) == 0, "probe not added to " .. name)
  routes[#routes + 1] = route
  probes[#probes + 1] = probe
end

-- Measurements start afresh with each generation; the first quarter second after a change
-- is left out so that a plug-in just inserted has settled.
local generation = 0
local function measureAll(seconds_)
  generation = generation + 1
  for _, probe in ipairs(probes) do
    assert(ARDOUR.LuaAPI.set_processor_param(probe, 0, generation), "cannot restart a probe")
  end
  local wanted = math.floor(seconds_ * rate)
  local deadline = os.time() + 20 + 4 * seconds_
  for _, probe in ipairs(probes) do
    local shm = probe:to_insert():plugin(0):to_luaproc():shmem()
    while shm:atomic_get_int(1) ~= generation or shm:atomic_get_int(0) < wanted do
      assert(os.time() < deadline, "the probes stopped counting")
      ARDOUR.LuaAPI.usleep(20000)
    end
  end
end

local function report(state)
  measureAll(0.25)
  measureAll(seconds)
  for i, row in ipairs(rows) do
    local squares = probes[i]:to_insert():plugin(0):to_luaproc():shmem():to_float(2):array()
    print(string.format("level %s %s %.9g %.9g", row[1], state, squares[1], squares[2]))
  end
end

print("routes and probes in place")
report("off")
for i, row in ipairs(rows) do
  local p = ARDOUR.LuaAPI.new_plugin(Session, row[4], ptype, "")
  assert(not p:isnil(), "Ardour cannot load " .. row[4])
  assert(routes[i]:add_processor_by_index(p, 0, nil, true) == 0, row[4] .. " not added to " .. row[1])
  local insert = routes[i]:nth_plugin(0):to_plugininsert()
  print(string.format("layout %s %d %d", row[1], insert:input_streams():n_audio(),
                      insert:output_streams():n_audio()))
end
report("on")
print("all levels measured")
