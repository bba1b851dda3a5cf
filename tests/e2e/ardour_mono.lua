-- Runs in Ardour's headless Lua session (ardour7-lua) on its dummy backend. Renders every
-- route of the table below alone, through Session:simple_export(), first without a plug-in
-- and then with ours inserted, so the caller can compare the two.
--   TQ_PLUGIN_TYPE  VST3 or LV2       TQ_SESSION_DIR  an empty folder
--   TQ_EXPORT       export preset id  TQ_SECONDS      length of each render
-- Prints "layout NAME IN OUT" for the channels Ardour gave each plug-in and "all renders
-- done" once every render is written.
io.stdout:setvbuf("no")

local ptype = os.getenv("TQ_PLUGIN_TYPE") == "LV2" and ARDOUR.PluginType.LV2 or ARDOUR.PluginType.VST3
local dir = assert(os.getenv("TQ_SESSION_DIR"), "TQ_SESSION_DIR not set")
local exportPreset = assert(os.getenv("TQ_EXPORT"), "TQ_EXPORT not set")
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

-- Every route gets backend inputs of its own, so no two renders share a noise source.
local capture = 1
local function feed(route, channels)
  for c = 0, channels - 1 do
    local port = route:input():audio(c)
    port:disconnect_all()
    assert(port:connect("system:capture_" .. capture) == 0, "cannot connect system:capture_" .. capture)
    capture = capture + 1
  end
end

local routes = {}
for _, row in ipairs(rows) do
  local name, channels, strict, isBus = row[1], row[2], row[3], row[5]
  local list
  if isBus then
    list = Session:new_audio_route(channels, 2, nil, 1, name, ARDOUR.PresentationInfo.Flag.AudioBus,
                                   ARDOUR.PresentationInfo.max_order)
  else
    list = Session:new_audio_track(channels, 2, nil, 1, name, ARDOUR.PresentationInfo.max_order,
                                   ARDOUR.TrackMode.Normal, false, false)
  end
  local route = list:front()
  assert(route ~= nil and not route:isnil(), "cannot make " .. name)
  route:set_strict_io(strict)
  if not isBus then
    route:to_track():monitoring_control():set_value(ARDOUR.MonitorChoice.MonitorInput,
                                                    PBD.GroupControlDisposition.NoGroup)
  end
  feed(route, channels)
  routes[#routes + 1] = route
end

-- Only the routes whose state changes are touched. Ardour's export from Lua crashes now and
-- then by itself; in our runs it did so more often with more changes between renders.
local function soloOnly(index)
  for i, route in ipairs(routes) do
    local muted = i ~= index
    if route:mute_control():muted() ~= muted then
      route:mute_control():set_value(muted and 1 or 0, PBD.GroupControlDisposition.NoGroup)
    end
  end
end

-- Every exporter is kept until the end: in our runs Ardour crashed less often than when Lua
-- collected them between renders.
local exporters = {}
local function render(label)
  local e = Session:simple_export()
  exporters[#exporters + 1] = e
  e:set_folder(dir .. "/renders")
  e:set_name(label)
  e:set_range(0, math.floor(seconds * rate))
  assert(e:set_preset(exportPreset), "no export preset " .. exportPreset)
  assert(e:run_export(), "export failed: " .. label)
end

for i, row in ipairs(rows) do
  soloOnly(i)
  render(row[1] .. "-off")
end

for i, row in ipairs(rows) do
  local p = ARDOUR.LuaAPI.new_plugin(Session, row[4], ptype, "")
  assert(not p:isnil(), "Ardour cannot load " .. row[4])
  assert(routes[i]:add_processor_by_index(p, 0, nil, true) == 0, row[4] .. " not added to " .. row[1])
  local insert = routes[i]:nth_plugin(0):to_plugininsert()
  print(string.format("layout %s %d %d", row[1], insert:input_streams():n_audio(),
                      insert:output_streams():n_audio()))
end

for i, row in ipairs(rows) do
  soloOnly(i)
  render(row[1] .. "-on")
end
print("all renders done")
