-- Runs in Ardour's headless Lua session (ardour7-lua) on its dummy backend: builds a
-- session with a receiver on every track and the master on the mix bus, then repeats
-- load, play, remove one receiver, play again, close. With TQ_EXPORT set, each cycle also
-- renders offline through Session:simple_export() before and after the removal.
--   TQ_PLUGIN_TYPE  VST3 or LV2       TQ_SESSION_DIR  an empty folder
--   TQ_CYCLES       how many cycles   TQ_EXPORT       also render offline (preset id)
io.stdout:setvbuf("no")

local ptype = os.getenv("TQ_PLUGIN_TYPE") == "LV2" and ARDOUR.PluginType.LV2 or ARDOUR.PluginType.VST3
local dir = assert(os.getenv("TQ_SESSION_DIR"), "TQ_SESSION_DIR not set")
local cycles = tonumber(os.getenv("TQ_CYCLES") or "1")
local exportPreset = os.getenv("TQ_EXPORT")
local name = "cycles"
local rate = 48000

local function sleep(seconds) ARDOUR.LuaAPI.usleep(math.floor(seconds * 1000000)) end

-- Threads of this process whose names JUCE gives (message thread, timer thread).
local function juceThreads()
  local stat = io.open("/proc/self/stat")
  local pid = stat:read("*n")
  stat:close()
  local names = io.popen("cat /proc/" .. pid .. "/task/*/comm 2>/dev/null")
  local found = {}
  for line in names:lines() do
    if line:find("^JUCE") then found[#found + 1] = line end
  end
  names:close()
  return found
end

local function plugin(pluginName)
  local p = ARDOUR.LuaAPI.new_plugin(Session, pluginName, ptype, "")
  assert(not p:isnil(), "Ardour cannot load " .. pluginName)
  return p
end

ARDOUR.config():set_hide_dummy_backend(false)
assert(AudioEngine:set_backend("None (Dummy)", "", ""), "no dummy backend")
AudioEngine:set_device_name("Uniform White Noise")

assert(create_session(dir, name, rate), "cannot create the session")
-- Mono and stereo tracks that listen to the backend's noise inputs, with strict I/O as
-- Ardour's own dialog makes them by default (tracks made from Lua have it off): a mono
-- track's plug-in then has a second input pin wired to nothing.
for _, spec in ipairs({ { "Kick", 1 }, { "Bass", 1 }, { "Vocals", 2 } }) do
  local tracks = Session:new_audio_track(spec[2], 2, nil, 1, spec[1], ARDOUR.PresentationInfo.max_order,
                                         ARDOUR.TrackMode.Normal, true, false)
  for t in tracks:iter() do
    t:set_strict_io(true)
    t:monitoring_control():set_value(ARDOUR.MonitorChoice.MonitorInput, PBD.GroupControlDisposition.NoGroup)
    assert(t:add_processor_by_index(plugin("Tonequill Receiver"), 0, nil, true) == 0, "receiver not added")
  end
end
assert(Session:master_out():add_processor_by_index(plugin("Tonequill Master"), 0, nil, true) == 0, "master not added")
Session:save_state("", false, false, false, false, false)
close_session()

-- Waits (polling) until `done()` holds; fails with `what` after `limit` seconds.
local function waitUntil(what, limit, done)
  local deadline = os.time() + limit
  while not done() do
    assert(os.time() <= deadline, what .. " within " .. limit .. " s")
    sleep(0.01)
  end
end

-- Plays `seconds` of the session from its start, counted on the playhead, and stops. (A
-- speed request alone does not start Ardour 7's transport: the roll request does.)
local function play(seconds)
  Session:request_locate(0, false, ARDOUR.LocateTransportDisposition.MustStop, ARDOUR.TransportRequestSource.TRS_UI)
  waitUntil("the playhead at the start", 20, function() return not Session:transport_rolling() and Session:transport_sample() == 0 end)
  Session:request_roll(ARDOUR.TransportRequestSource.TRS_UI)
  waitUntil("the session played " .. seconds .. " s", 20 + 4 * seconds,
    function() return Session:transport_sample() >= math.floor(seconds * rate) end)
  Session:request_stop(false, false, ARDOUR.TransportRequestSource.TRS_UI)
  waitUntil("the transport stopped", 20, function() return not Session:transport_rolling() end)
end

local function render(label)
  if not exportPreset then return end
  local e = Session:simple_export()
  e:set_folder(dir .. "/renders")
  e:set_name(label)
  e:set_range(0, rate)
  assert(e:set_preset(exportPreset), "no export preset " .. exportPreset)
  assert(e:run_export(), "export failed: " .. label)
end

local function removeReceiverOf(trackName)
  local route = Session:route_by_name(trackName)
  assert(not route:isnil(), "no track " .. trackName)
  local p = route:nth_plugin(0)
  assert(not p:isnil(), "no plug-in on " .. trackName)
  assert(route:remove_processor(p, nil, true) == 0, "cannot remove the receiver of " .. trackName)
end

for c = 1, cycles do
  assert(load_session(dir, name), "cannot load the session")
  play(1.0)
  render("a" .. c)
  removeReceiverOf("Kick")
  play(0.3)
  render("b" .. c)
  close_session()
  local left = juceThreads()
  print("cycle " .. c .. " done; plug-in threads left: " .. #left .. " " .. table.concat(left, ","))
end
print("all cycles done")
