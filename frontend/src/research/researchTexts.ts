// The research card's and the invitation's own text tables, per interface language, English as
// fallback. (The catalogue keyed by Russian phrases does not hold them.)
import { card_texts } from '../cards/cardTexts';
import { own_texts } from '../i18n/own';

const researchEnglish = {
  title: 'Improve QuillStep',
  switchLabel: 'Automatically contribute new recordings',
  consent: 'I allow my new driving recordings to be sent to improve analysis and train a future AI assistant.',
  signIn: 'Sign in to participate.',
  unavailable: 'Collection is temporarily unavailable.',
  failed: 'Could not update participation. Try again.',
  erase: 'Delete sent data',
  eraseText: 'Sharing will stop. We will delete the sent recordings and their analysis. Recordings on your device and in your personal cloud will remain.',
  pending: 'Pending',
  done: 'Processed',
  failedCount: 'Failed',
  guestNote: 'No account is needed. Without an account, sent data can only be deleted from this app. Reinstalling may remove that access.',
  inviteTitle: 'Help improve the driving analysis',
  inviteIntro: 'You have recorded several sessions. Your completed laps can help us improve the analysis and train a future AI assistant.',
  participate: 'Participate',
  later: 'Later',
  never: 'Do not ask again',
  whatData: 'What data is collected?',
  inviteSignIn: 'Sign in to participate',
  dataText: 'Speed, throttle, braking and car movement of completed laps, with the track and the car. Uploads run automatically, also while you drive. The data is linked to your account or this installation and is not published. Older copies are deleted gradually; findings drawn from them are kept longer. You can stop and delete everything in the settings.',
};

export type ResearchTexts = typeof researchEnglish;

export const researchTexts: { en: ResearchTexts } & Record<string, ResearchTexts> = {
  en: researchEnglish,
  ru: {
    title: 'Помогите улучшить QuillStep',
    switchLabel: 'Автоматически передавать новые записи',
    consent: 'Я разрешаю отправлять мои новые записи заездов для улучшения анализа и обучения будущего ИИ-помощника.',
    signIn: 'Войдите, чтобы участвовать.',
    unavailable: 'Сбор данных временно недоступен.',
    failed: 'Не удалось изменить участие. Повторите попытку.',
    erase: 'Удалить отправленные данные',
    eraseText: 'Передача прекратится. Мы удалим отправленные записи и их анализ. Записи на вашем устройстве и в личном облаке останутся.',
    pending: 'В очереди',
    done: 'Обработано',
    failedCount: 'Ошибки',
    guestNote: 'Аккаунт не нужен. Без аккаунта отправленные данные можно удалить только из этого приложения. После переустановки этот доступ может пропасть.',
    inviteTitle: 'Помогите улучшить анализ вождения',
    inviteIntro: 'Вы записали несколько сессий. Ваши завершённые круги помогут улучшить анализ и обучить будущего ИИ-помощника.',
    participate: 'Участвовать',
    later: 'Позже',
    never: 'Больше не спрашивать',
    whatData: 'Какие данные собираются?',
    inviteSignIn: 'Войдите, чтобы участвовать',
    dataText: 'Скорость, газ, торможение и движение машины на завершённых кругах, а также трасса и машина. Отправка идёт автоматически, в том числе во время езды. Данные связаны с вашим аккаунтом или этой установкой и не публикуются. Старые копии постепенно удаляются, выводы из них хранятся дольше. Остановить участие и удалить всё можно в настройках.',
  },
  ...own_texts('research'),
};

export function research_texts() {
  return card_texts(researchTexts);
}
