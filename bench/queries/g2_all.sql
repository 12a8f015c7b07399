SELECT COUNT(*) AS groups, SUM(qty) AS qty, MAX(lines) AS most_lines
FROM (SELECT l_suppkey, l_orderkey, SUM(l_quantity) AS qty, COUNT(*) AS lines
      FROM read_parquet('@DATA@/lineitem.parquet')
      GROUP BY l_suppkey, l_orderkey) AS g
