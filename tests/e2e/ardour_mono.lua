-- Runs in Ardour's headless Lua session (ardour7-lua) on its dummy backend. Measures what
-- every route of the table below sends out, first without a plug-in, then with ours
-- inserted, then (on the receivers) with corrections the caller writes into the shared
-- block as the master would, so the caller can compare them.
--   TQ_PLUGIN_TYPE  VST3 or LV2       TQ_SESSION_DIR  an empty folder
--   TQ_SECONDS      length of each measurement
--   TQ_BLOCK_FOLDER the data folder where the plug-ins map their shared block
--   TQ_HANDSHAKE    a folder: "correction NAME" is printed when the caller should write
--                   correction NAME; the measurement starts once the file NAME.go appears
-- Prints "layout NAME IN OUT" for the channels Ardour gave each route's plug-in, "pins
-- NAME IN OUT" for those the plug-in itself was given (strict I/O wires a pin the route
-- lacks to nothing), "slot NAME I" for the shared block slot each receiver claimed, and
-- "level NAME STATE MS1 MS2" for the mean square of each of the route's two outputs.
--
-- Each route's outputs go to a stereo bus of its own instead of the master, and a Lua DSP
-- probe there (ardour_mono_probe.lua) measures them: what the route sends after its fader
-- and panner, which is what an export of the route alone would hold. Ardour's own export is
-- not used: in Ardour 7.3 it crashes the session by itself (heap faults while it reads the
-- export preset) too often for a check that has to pass every time.
io.stdout:setvbuf("no")

local ptype = os.getenv("TQ_PLUGIN_TYPE") == "LV2" and ARDOUR.PluginType.LV2 or ARDOUR.PluginType.VST3
local dir = assert(os.getenv("TQ_SESSION_DIR"), "TQ_SESSION_DIR not set")
local blockFolder = assert(os.getenv("TQ_BLOCK_FOLDER"), "TQ_BLOCK_FOLDER not set")
local handshake = assert(os.getenv("TQ_HANDSHAKE"), "TQ_HANDSHAKE not set")
local seconds = tonumber(os.getenv("TQ_SECONDS") or "2")
local rate = 48000

-- name, input channels, strict I/O, plug-in, a bus (true) or a track, its second input
-- from a quiet source (a stereo track with a hard-panned part and a live second channel)
local rows = {
  { "MonoStrict", 1, true, "Tonequill Receiver", false },
  { "MonoLoose", 1, false, "Tonequill Receiver", false },
  { "Stereo", 2, true, "Tonequill Receiver", false },
  { "StereoOneSided", 2, true, "Tonequill Receiver", false, true },
  { "BusStrict", 1, true, "Tonequill Master", true },
  { "BusLoose", 1, false, "Tonequill Master", true },
}
-- The corrections, in the order they are applied to every receiver.
local corrections = { "flat", "narrower", "wider" }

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
local function nextCapture()
  capture = capture + 1
  return "system:capture_" .. (capture - 1)
end

-- A source 40 dB down: a mono bus on a noise input of its own whose first output feeds the
-- second input of a stereo track.
local quiet = newBus(1, "Quiet")
quiet:set_strict_io(true)
quiet:input():audio(0):disconnect_all()
assert(quiet:input():audio(0):connect(nextCapture()) == 0, "cannot connect the quiet source")
quiet:gain_control():set_value(ARDOUR.DSP.dB_to_coefficient(-40), PBD.GroupControlDisposition.NoGroup)
for c = 0, 1 do quiet:output():audio(c):disconnect_all() end

local routes, probes = {}, {}
for _, row in ipairs(rows) do
  local name, channels, strict, isBus, quietSecond = row[1], row[2], row[3], row[5], row[6]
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
    local source = (quietSecond and c == 1) and quiet:output():audio(0):name() or nextCapture()
    assert(port:connect(source) == 0, "cannot connect " .. source .. " to " .. name)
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

local function levels()
  local found = {}
  for i in ipairs(rows) do
    local squares = probes[i]:to_insert():plugin(0):to_luaproc():shmem():to_float(2):array()
    found[i] = { squares[1], squares[2] }
  end
  return found
end

-- With `settled`, measures again until two measurements in a row agree within 0.05 dB on
-- every output (a correction's stages glide to their targets over a second or two).
local function report(state, settled)
  measureAll(0.25)
  measureAll(seconds)
  local found = levels()
  for _ = 1, settled and 10 or 0 do
    measureAll(seconds)
    local again, moved = levels(), false
    for i in ipairs(rows) do
      for c = 1, 2 do
        if math.abs(10 * math.log(again[i][c] / found[i][c], 10)) > 0.05 then moved = true end
      end
    end
    found = again
    if not moved then break end
  end
  for i, row in ipairs(rows) do
    print(string.format("level %s %s %.9g %.9g", row[1], state, found[i][1], found[i][2]))
  end
end

-- The block file, once a plug-in made it: the one "shared-vN.shm" in the data folder.
local function blockFile()
  local list = io.popen("ls -1 '" .. blockFolder .. "' 2>/dev/null")
  local found
  for name in list:lines() do
    if name:match("^shared%-v%d+%.shm$") then found = blockFolder .. "/" .. name end
  end
  list:close()
  return found
end

-- The owner word of each of the block's 24 slots (0: free), read from the file the
-- plug-ins map.
local function slotOwners()
  local path = blockFile()
  local f = path and io.open(path, "rb")
  if not f then return {} end
  local data = f:read(1400 + 24 * 2328)
  f:close()
  local owners = {}
  if data == nil or #data < 1400 + 24 * 2328 then return owners end
  for i = 0, 23 do
    owners[i] = string.unpack("<i4", data, 1400 + 2328 * i + 1)
  end
  return owners
end

-- Waits for the receiver just inserted to claim a slot; answers its index.
local function claimedSlot(before, name)
  local deadline = os.time() + 30
  while true do
    local owners = slotOwners()
    for i = 0, 23 do
      if owners[i] ~= nil and owners[i] ~= 0 and (before[i] == nil or before[i] == 0) then return i end
    end
    assert(os.time() < deadline, "the receiver on " .. name .. " claimed no slot")
    ARDOUR.LuaAPI.usleep(20000)
  end
end

local function fileExists(path)
  local f = io.open(path, "rb")
  if f then f:close() end
  return f ~= nil
end

print("routes and probes in place")
report("off")
for i, row in ipairs(rows) do
  local before = slotOwners()
  local p = ARDOUR.LuaAPI.new_plugin(Session, row[4], ptype, "")
  assert(not p:isnil(), "Ardour cannot load " .. row[4])
  assert(routes[i]:add_processor_by_index(p, 0, nil, true) == 0, row[4] .. " not added to " .. row[1])
  local insert = routes[i]:nth_plugin(0):to_plugininsert()
  print(string.format("layout %s %d %d", row[1], insert:input_streams():n_audio(),
                      insert:output_streams():n_audio()))
  print(string.format("pins %s %d %d", row[1], insert:natural_input_streams():n_audio(),
                      insert:natural_output_streams():n_audio()))
  if row[4] == "Tonequill Receiver" then
    print(string.format("slot %s %d", row[1], claimedSlot(before, row[1])))
  end
end
report("on")
for _, correction in ipairs(corrections) do
  print("correction " .. correction)
  local go = handshake .. "/" .. correction .. ".go"
  local deadline = os.time() + 60
  while not fileExists(go) do
    assert(os.time() < deadline, "no correction " .. correction .. " within 60 s")
    ARDOUR.LuaAPI.usleep(20000)
  end
  report(correction, true)
end
print("all levels measured")
