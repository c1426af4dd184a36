-- Slides a debounce target: writes its new document and queue score only
-- while the stored document is exactly the text the caller read and no
-- execution claim exists, so that no change made in between is lost.
-- KEYS[1] the job document, [2] its queue pending index, [3] its claim key.
-- ARGV[1] id, [2] the document as read, [3] the new document, [4] the new
-- queue score. Answers 1 when slid, 0 when the target changed or was claimed.
if redis.call('GET', KEYS[1]) ~= ARGV[2] then return 0 end
if redis.call('EXISTS', KEYS[3]) == 1 then return 0 end
redis.call('SET', KEYS[1], ARGV[3])
redis.call('ZADD', KEYS[2], ARGV[4], ARGV[1])
return 1
