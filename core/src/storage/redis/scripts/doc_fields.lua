-- Reads of single fields of a job document, without decoding the whole
-- document (its payload may be large). A job document is the compact JSON the
-- core writes: one flat object whose keys each occur once, and inside whose
-- strings every '"' is escaped, so the text '"<name>":' occurs only where the
-- key is.

-- The raw JSON text of the value of `name`; nil when there is none.
local function doc_field(doc, name)
  local _, e = string.find(doc, '"' .. name .. '":', 1, true)
  if not e then return nil end
  local v = e + 1
  if string.sub(doc, v, v) == '"' then
    local i = v + 1
    while true do
      local q = string.find(doc, '["\\]', i)
      if not q then return nil end
      if string.sub(doc, q, q) == '"' then return string.sub(doc, v, q) end
      i = q + 2
    end
  end
  local q = string.find(doc, '[,}]', v)
  if not q then return nil end
  return string.sub(doc, v, q - 1)
end

-- A text field: its text, '' for null, nil when absent or not text.
local function doc_text(doc, name)
  local raw = doc_field(doc, name)
  if raw == nil then return nil end
  if raw == 'null' then return '' end
  local ok, v = pcall(cjson.decode, raw)
  if ok and type(v) == 'string' then return v end
  return nil
end
