ALTER TABLE vx2_clients ADD COLUMN dt_client_lastonline VARBINARY(17) NULL;
