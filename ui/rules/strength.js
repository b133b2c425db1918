// Filter strength: the slider level 0..100 shown for a rule's confidence threshold. A
// higher strength is a lower threshold (the rule acts on less certain judgements).
export const strengthOfThreshold = (threshold) => Math.round(((99 - threshold) * 100) / 49);
export const thresholdOfStrength = (level) => Math.round(99 - (level * 49) / 100);
