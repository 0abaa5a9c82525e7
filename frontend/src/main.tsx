import './styles/app.css';
import { interface_boot } from './shell/boot';

void interface_boot(true);
