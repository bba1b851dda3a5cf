ardour {
  ["type"] = "dsp",
  name = "Tonequill Level Probe",
  category = "Utility",
  license = "MIT",
  author = "Tonequill",
  description = [[Passes two channels through and keeps their mean square since the last change of Generation]],
}
-- Shared memory, read by the session script: int 0 samples counted, int 1 the generation
-- they belong to, floats 2 and 3 each channel's mean square over them. The sums stay in Lua
-- numbers (doubles): a float sum of a few seconds of noise would drift by hundredths of a dB.

function dsp_ioconfig() return { { audio_in = 2, audio_out = 2 } } end

function dsp_params()
  return { { ["type"] = "input", name = "Generation", min = 0, max = 1000000, default = 0, integer = true } }
end

function dsp_init(rate)
  self:shmem():allocate(4)
  self:shmem():clear()
  generation = -1
end

function dsp_run(ins, outs, n_samples)
  local wanted = CtrlPorts:array()[1]
  if wanted ~= generation then
    generation = wanted
    sums = { 0, 0 }
    count = 0
  end
  for c = 1, 2 do
    local a = ins[c]:array()
    local s = sums[c]
    for i = 1, n_samples do
      local x = a[i]
      s = s + x * x
    end
    sums[c] = s
    if ins[c] ~= outs[c] then ARDOUR.DSP.copy_vector(outs[c], ins[c], n_samples) end
  end
  count = count + n_samples
  local shm = self:shmem()
  local squares = shm:to_float(2):array()
  squares[1] = sums[1] / count
  squares[2] = sums[2] / count
  shm:atomic_set_int(1, math.floor(generation))
  shm:atomic_set_int(0, count)
end
