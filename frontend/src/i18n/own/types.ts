// The shape of one language's share of the tables that are not keyed by Russian phrases: the
// settings cards, the OBS panel, the research card, the tour, the voice panel and the progression.
import type { ComparisonTexts, RelayTexts, ThemeTexts } from '../../cards/cardTexts';
import type { ObsTexts } from '../../cards/obsTexts';
import type { ResearchTexts } from '../../research/researchTexts';
import type { TourTexts } from '../../guide/guideTexts';

export interface OwnTexts {
  relay: RelayTexts;
  theme: ThemeTexts;
  comparison: ComparisonTexts;
  obs: ObsTexts;
  research: ResearchTexts;
  tour: TourTexts;
  // "|"-joined rows in the order of the English rows of the same name.
  voicePanel: string;
  progression: { titles: string; frames: string; milestones: string; goals: string; words: string };
}
